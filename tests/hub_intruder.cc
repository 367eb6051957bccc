// A hub user that tries to read or write what belongs to another: a NATS client (the same library
// as kiv-hub's) that connects as USER and makes each ATTEMPT on the names of the hub user HOLDER
// and its perch PERCH, and prints one line for each: "<attempt> refused" when the hub refused it
// as a permission, "<attempt> ok <what it got>" when it went through, "<attempt> failed <words>"
// otherwise. The hub tests run it against a hub's configuration to show what it keeps apart.
//
//   hub_intruder URL CA USER PASSWORD HOLDER PERCH ATTEMPT...
//
// Attempts: peek (the last message for the perch in the holder's stream), consume (a consumer
// of its own on the holder's stream, one message from it unacknowledged, and the consumer
// removed again), inbox (the holder's reply
// inboxes), ack (an acknowledgement in the holder's stream), forge (a message on the perch's
// subject with the holder as its sender), presence (the perch's presence entry of the holder),
// purge (the holder's stream emptied).

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex mutex;
std::string async_error;

void on_error(natsConnection* connection, natsSubscription*, natsStatus status, void*) {
  const char* text = nullptr;
  (void)natsConnection_GetLastError(connection, &text);
  std::lock_guard lock(mutex);
  async_error = text && *text ? text : natsStatus_GetText(status);
}

bool refused_meanwhile(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (async_error.find("Permissions Violation") != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string body_of(natsMsg* message) {
  return std::string(natsMsg_GetData(message),
                     static_cast<std::size_t>(natsMsg_GetDataLength(message)));
}

void say(const std::string& attempt, natsStatus status, const std::string& got) {
  if (status == NATS_NOT_PERMITTED || refused_meanwhile(std::chrono::milliseconds(0))) {
    std::printf("%s refused\n", attempt.c_str());
  } else if (status == NATS_OK) {
    std::printf("%s ok %s\n", attempt.c_str(), got.c_str());
  } else {
    const char* last = nats_GetLastError(nullptr);
    std::printf("%s failed %s\n", attempt.c_str(),
                last && *last ? last : natsStatus_GetText(status));
  }
  std::fflush(stdout);
}

// A plain publish or subscription is refused after the fact: the server says so on its own.
void say_after_flush(natsConnection* connection, const std::string& attempt, natsStatus status) {
  if (status == NATS_OK) status = natsConnection_FlushTimeout(connection, 2000);
  if (status == NATS_OK && refused_meanwhile(std::chrono::milliseconds(1500))) {
    status = NATS_NOT_PERMITTED;
  }
  say(attempt, status, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s URL CA USER PASSWORD HOLDER PERCH ATTEMPT...\n", argv[0]);
    return 2;
  }
  const std::string user = argv[3], holder = argv[5], perch = argv[6];
  const std::string stream = "KIV_MSG_" + holder;
  const std::string subjects = "kiv.msg." + holder + "." + perch + ".*";
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsStatus status = natsOptions_Create(&options);
  if (status == NATS_OK) status = natsOptions_SetURL(options, argv[1]);
  if (status == NATS_OK) status = natsOptions_SetSecure(options, true);
  if (status == NATS_OK) status = natsOptions_LoadCATrustedCertificates(options, argv[2]);
  if (status == NATS_OK) status = natsOptions_SetUserInfo(options, argv[3], argv[4]);
  // Its own inboxes, which it may take: only what it tries itself is refused.
  if (status == NATS_OK)
    status = natsOptions_SetCustomInboxPrefix(options, ("_INBOX_" + user).c_str());
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_error, nullptr);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 2000;
  if (status == NATS_OK) status = natsConnection_JetStream(&js, connection, &js_options);
  if (status != NATS_OK) {
    std::printf("connect failed %s\n", natsStatus_GetText(status));
    return 1;
  }
  for (int i = 7; i < argc; ++i) {
    const std::string attempt = argv[i];
    {
      std::lock_guard lock(mutex);
      async_error.clear();
    }
    jsErrCode code = static_cast<jsErrCode>(0);
    if (attempt == "peek") {
      natsMsg* message = nullptr;
      status = js_GetLastMsg(&message, js, stream.c_str(), subjects.c_str(), nullptr, &code);
      say(attempt, status, message ? body_of(message) : "");
      if (message) natsMsg_Destroy(message);
    } else if (attempt == "consume") {
      jsSubOptions sub_options;
      jsSubOptions_Init(&sub_options);
      sub_options.Stream = stream.c_str();
      natsSubscription* subscription = nullptr;
      status = js_PullSubscribe(&subscription, js, subjects.c_str(), "intruder", nullptr,
                                &sub_options, &code);
      std::string got;
      if (status == NATS_OK) {
        natsMsgList list{};
        status = natsSubscription_Fetch(&list, subscription, 1, 1000, &code);
        if (status == NATS_OK && list.Count > 0) got = body_of(list.Msgs[0]);
        natsMsgList_Destroy(&list);
        natsSubscription_Destroy(subscription);
        // A work queue takes one consumer per subject: the holder's own joins need theirs.
        (void)js_DeleteConsumer(js, stream.c_str(), "intruder", nullptr, &code);
      }
      say(attempt, status, got);
    } else if (attempt == "inbox") {
      natsSubscription* subscription = nullptr;
      status = natsConnection_SubscribeSync(&subscription, connection,
                                            ("_INBOX_" + holder + ".>").c_str());
      say_after_flush(connection, attempt, status);
      if (subscription) natsSubscription_Destroy(subscription);
    } else if (attempt == "ack") {
      status = natsConnection_PublishString(
          connection, ("$JS.ACK." + stream + "." + perch + ".1.1.1.0.0").c_str(), "+ACK");
      say_after_flush(connection, attempt, status);
    } else if (attempt == "forge") {
      status = natsConnection_PublishString(
          connection, ("kiv.msg." + holder + "." + perch + "." + holder).c_str(), "forged");
      say_after_flush(connection, attempt, status);
    } else if (attempt == "presence") {
      status = natsConnection_PublishString(
          connection, ("$KV.KIV_PRESENCE." + perch + "." + holder).c_str(), "{}");
      say_after_flush(connection, attempt, status);
    } else if (attempt == "purge") {
      status = js_PurgeStream(js, stream.c_str(), nullptr, &code);
      say(attempt, status, "");
    } else {
      std::printf("%s failed no such attempt\n", attempt.c_str());
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
  nats_Close();
  return 0;
}
