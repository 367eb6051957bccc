#include "hub/hub_link.h"

#include <algorithm>

#include "common/hub_names.h"

namespace kiv {
namespace {

void on_async_error(natsConnection* connection, natsSubscription*, natsStatus status,
                    void* closure) {
  auto* link = static_cast<HubLink*>(closure);
  const char* text = nullptr;
  (void)natsConnection_GetLastError(connection, &text);
  std::lock_guard lock(link->mutex);
  link->async_error = text && *text ? text : natsStatus_GetText(status);
}

void on_reconnected(natsConnection*, void* closure) {
  static_cast<HubLink*>(closure)->reconnected = true;
}

bool is_refusal(std::string_view text) {
  for (std::string_view word : {"Authorization", "authorization", "Permissions Violation",
                                "permissions violation", "Authentication", "User Authentication"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The client's words without the place in its sources it prefixes them with ("(conn.c:1905): ").
std::string client_words(const char* text) {
  std::string_view words = text;
  if (words.starts_with('(')) {
    if (const auto end = words.find("): "); end != std::string_view::npos) {
      words.remove_prefix(end + 3);
    }
  }
  return std::string(words);
}

}  // namespace

HubLink::~HubLink() {
  if (js) jsCtx_Destroy(js);
  if (connection) {
    natsConnection_Close(connection);
    natsConnection_Destroy(connection);
  }
}

bool refused_meanwhile(HubLink& link) {
  std::lock_guard lock(link.mutex);
  return is_refusal(link.async_error);
}

void forget_async_error(HubLink& link) {
  std::lock_guard lock(link.mutex);
  link.async_error.clear();
}

HubFault hub_fault(HubLink& link, const std::string& what, natsStatus status, jsErrCode code) {
  std::string words = natsStatus_GetText(status);
  if (const char* last = nats_GetLastError(nullptr); last && *last) words = client_words(last);
  {
    std::lock_guard lock(link.mutex);
    if (!link.async_error.empty() &&
        (status == NATS_NOT_PERMITTED || status == NATS_TIMEOUT || is_refusal(link.async_error))) {
      words = link.async_error;
    }
  }
  if (code != 0) words += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  const bool refused =
      status == NATS_NOT_PERMITTED || status == NATS_CONNECTION_AUTH_FAILED || is_refusal(words);
  return {link.shown + (refused ? " refused " : ": ") + what + ": " + words, refused};
}

Result<std::unique_ptr<HubLink>, std::string> connect_hub(const HubSettings& settings,
                                                          Persistence persistence) {
  auto link = std::make_unique<HubLink>();
  link->shown = "the hub " + settings.shown;
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) {
    return unexpected(link->shown + ": the NATS client could not start");
  }
  std::vector<const char*> urls;
  bool tls = false;
  for (const auto& server : settings.servers) {
    urls.push_back(server.url.c_str());
    tls = tls || server.tls;
  }
  // One round of the servers within 2 s, as a send's TCP connect.
  const auto per_server =
      std::max<int64_t>(250, 2000 / static_cast<int64_t>(std::max<std::size_t>(urls.size(), 1)));
  natsStatus status = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, per_server);
  if (status == NATS_OK) status = natsOptions_SetName(options, "kiv");
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_async_error, link.get());
  if (status == NATS_OK && persistence == Persistence::KeepTrying) {
    status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
    if (status == NATS_OK)
      status = natsOptions_SetRetryOnFailedConnect(options, false, nullptr, nullptr);
    // Across a network that drops everything for a while, a connection stays open with nothing
    // coming through, and TCP's retries back off to minutes: two pings unanswered, 5 s apart, end
    // it, and the reconnecting starts while the network is still away.
    if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 5000);
    if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, 2);
    if (status == NATS_OK)
      status = natsOptions_SetReconnectedCB(options, on_reconnected, link.get());
  } else if (status == NATS_OK) {
    // A command keeps its connection while a cluster's node goes, for the 15 s it may retry.
    status = natsOptions_SetMaxReconnect(options, 60);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
  }
  if (status == NATS_OK && tls) status = natsOptions_SetSecure(options, true);
  if (status == NATS_OK && settings.ca) {
    status = natsOptions_LoadCATrustedCertificates(options, settings.ca->string().c_str());
  }
  if (status == NATS_OK && settings.credentials) {
    const auto& credentials = *settings.credentials;
    link->user = credentials.user;
    if (credentials.nats_credentials) {
      status = natsOptions_SetUserCredentialsFromFiles(options, credentials.file.string().c_str(),
                                                       nullptr);
    } else {
      status =
          natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str());
    }
  }
  // The replies to this user's requests (the messages its consumers hand over among them) come
  // to inboxes under a prefix of its own, which a hub's permissions let no other user take.
  if (status == NATS_OK) {
    status = natsOptions_SetCustomInboxPrefix(options, inbox_prefix(link->user).c_str());
  }
  if (status != NATS_OK) {
    const char* last = nats_GetLastError(nullptr);
    natsOptions_Destroy(options);
    return unexpected(link->shown + ": the NATS client refused its settings: " +
                      (last && *last ? last : natsStatus_GetText(status)));
  }
  status = natsConnection_Connect(&link->connection, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    link->connection = nullptr;
    const HubFault fault = hub_fault(*link, "the credentials", status);
    if (fault.refused) return unexpected(fault.text);
    const char* last = nats_GetLastError(nullptr);
    return unexpected("cannot reach " + link->shown + ": " +
                      (last && *last ? client_words(last) : natsStatus_GetText(status)));
  }
  char** discovered = nullptr;
  int count = 0;
  if (natsConnection_GetDiscoveredServers(link->connection, &discovered, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) free(discovered[i]);
    free(discovered);
  }
  link->nodes = std::max<int>(static_cast<int>(settings.servers.size()), count + 1);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 2000;
  status = natsConnection_JetStream(&link->js, link->connection, &js_options);
  if (status != NATS_OK) return unexpected(hub_fault(*link, "JetStream", status).text);
  return link;
}

}  // namespace kiv
