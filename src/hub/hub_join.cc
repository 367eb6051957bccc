// kiv-hub's join: the hold of a perch on the hub, its presence kept fresh, and its messages taken
// through its durable consumer into its spool here.
//
// The hold is the presence entry, made create-only: of two joins on two machines one makes it,
// the other finds it and is refused with the holder's machine. An entry of this home's own (a
// join here that died: the join that starts now holds the perch's lock) is taken over with its
// revision. The entry is refreshed every 20 s with its revision, and goes a minute after its
// last refresh when the join dies.
//
// Each message is stored durably in the spool, with its id recorded there, before it is
// acknowledged: a join killed in between gets it again from the hub and stores it no second time.

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/activity.h"
#include "common/environment.h"
#include "common/hub_names.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timestamp.h"
#include "hub/hub_ops.h"
#include "hub/hub_store.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kRefresh = std::chrono::seconds(20);
constexpr int kBatch = 64;
// How long a message handed to a join waits for its acknowledgement before the hub hands it
// over again (to this join, or the next).
constexpr std::int64_t kAckWaitNs = 30'000'000'000;

struct Joined {
  std::string id;
  std::string key;
  std::filesystem::path perch;
  std::string machine;
  std::string machine_id;
  std::string since;
  std::uint64_t revision = 0;
};

std::string presence_value(HubLink& link, const Joined& joined) {
  Json value = {{"id", joined.id},
                {"machine", joined.machine},
                {"machine_id", joined.machine_id},
                {"user", link.user},
                {"joined", joined.since}};
  if (const auto activity = read_activity(joined.perch)) {
    value["activity"] = activity_name(activity->activity);
    value["since"] = activity->since;
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string header(natsMsg* message, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, key, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

void say(const Json& json) {
  std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// Makes the hold, or says who has it.
Result<void, HubFault> hold(HubLink& link, Bucket& presence, Joined& joined) {
  const std::string value = presence_value(link, joined);
  natsStatus status =
      kvStore_CreateString(&joined.revision, presence.store, joined.key.c_str(), value.c_str());
  if (status == NATS_OK) return {};
  auto entry = get_entry(link, presence, joined.key);
  if (!entry) return unexpected(entry.error());
  if (!*entry) {
    // Gone meanwhile (its minute ran out): one more try.
    status =
        kvStore_CreateString(&joined.revision, presence.store, joined.key.c_str(), value.c_str());
    if (status == NATS_OK) return {};
    return unexpected(hub_fault(link, "the hold of " + joined.id, status));
  }
  const Json holder = Json::parse((*entry)->value, nullptr, false);
  const std::string machine = holder.is_object() ? holder.value("machine", "?") : "?";
  const std::string machine_id = holder.is_object() ? holder.value("machine_id", "") : "";
  if (machine_id == joined.machine_id) {
    status = kvStore_UpdateString(&joined.revision, presence.store, joined.key.c_str(),
                                  value.c_str(), (*entry)->revision);
    if (status == NATS_OK) return {};
    return unexpected(hub_fault(link, "the hold of " + joined.id, status));
  }
  return unexpected(HubFault{"perch " + joined.id + " is already joined on the machine " + machine +
                                 ", through " + link.shown,
                             false});
}

// Stores the messages not stored before, then acknowledges them all; a message that cannot be
// stored is left unacknowledged and comes again.
void take(HubLink& link, Database& spool, const Joined& joined, natsMsgList& list) {
  std::vector<HandedMessage> received;
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* message = list.Msgs[i];
    HandedMessage m{
        .from_id = lossy_utf8(header(message, "Kiv-Sender")),
        .body = lossy_utf8(std::string_view(
            natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)))),
        .refs = {.message_id = header(message, "Kiv-Message-Id"),
                 .in_reply_to = header(message, "Kiv-In-Reply-To")}};
    if (!is_message_id(m.refs.message_id)) m.refs.message_id = new_message_id();
    if (!m.refs.in_reply_to.empty() && !is_message_id(m.refs.in_reply_to)) m.refs.in_reply_to = {};
    received.push_back(std::move(m));
  }
  auto stored = store_received_once(spool, joined.perch, received);
  if (!stored) {
    std::cerr << "kiv-hub: cannot store messages for " << joined.id << ": "
              << error_text(stored.error()) << '\n';
    return;
  }
  for (int i = 0; i < list.Count; ++i) {
    jsErrCode code = static_cast<jsErrCode>(0);
    (void)natsMsg_AckSync(list.Msgs[i], nullptr, &code);
  }
  (void)link;
}

}  // namespace

int hub_join(HubLink& link, const Json& request) {
  Joined joined{.id = request.value("id", ""),
                .key = hub_name(request.value("id", "")),
                .perch = utf8_path(request.value("perch", "")),
                .machine = machine_name(),
                .machine_id = machine_id(utf8_path(request.value("home", "."))),
                .since = utc_timestamp(std::chrono::system_clock::now())};
  const auto fail = [](const HubFault& fault) {
    say({{"ok", false}, {"error", fault.text}});
    return 1;
  };
  if (auto made = make_message_stream(link); !made) return fail(made.error());
  auto directory = make_bucket(link, kDirectoryBucket);
  if (!directory) return fail(directory.error());
  auto presence = make_bucket(link, kPresenceBucket);
  if (!presence) return fail(presence.error());
  if (auto held = hold(link, *presence, joined); !held) return fail(held.error());
  const std::string entry = Json{{"id", joined.id}, {"user", link.user}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
  std::uint64_t revision = 0;
  if (natsStatus status =
          kvStore_PutString(&revision, directory->store, joined.key.c_str(), entry.c_str());
      status != NATS_OK) {
    (void)kvStore_Delete(presence->store, joined.key.c_str());
    return fail(hub_fault(link, "the directory entry of " + joined.id, status));
  }
  auto spool = open_receiving_spool(joined.perch);
  if (!spool) {
    (void)kvStore_Delete(presence->store, joined.key.c_str());
    return fail(
        HubFault{"cannot open the spool of " + joined.id + ": " + error_text(spool.error())});
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = kMessageStream;
  options.Config.AckPolicy = js_AckExplicit;
  options.Config.AckWait = kAckWaitNs;
  options.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* subscription = nullptr;
  const std::string filter = message_filter(joined.id);
  const std::string durable = consumer_name(joined.id);
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = while_leaderless(
      [&](jsErrCode* c) {
        subscription = nullptr;
        return js_PullSubscribe(&subscription, link.js, filter.c_str(), durable.c_str(), nullptr,
                                &options, c);
      },
      &code);
  if (status != NATS_OK) {
    (void)kvStore_Delete(presence->store, joined.key.c_str());
    return fail(hub_fault(link, "the consumer of " + joined.id, status, code));
  }
  say({{"ok", true}, {"held", true}});

  // Standard input ends when the join leaves in order, or dies.
  std::atomic<bool> leaving{false};
  std::thread([&leaving] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    leaving = true;
  }).detach();
  auto refresh_at = Clock::now() + kRefresh;
  int exit_status = 0;
  while (!leaving) {
    natsMsgList list{};
    status = natsSubscription_Fetch(&list, subscription, kBatch, 500, &code);
    if (status == NATS_OK && list.Count > 0) take(link, *spool, joined, list);
    natsMsgList_Destroy(&list);
    if (Clock::now() >= refresh_at) {
      refresh_at = Clock::now() + kRefresh;
      const std::string value = presence_value(link, joined);
      std::uint64_t next = 0;
      status = kvStore_UpdateString(&next, presence->store, joined.key.c_str(), value.c_str(),
                                    joined.revision);
      if (status == NATS_OK) {
        joined.revision = next;
      } else if (auto again = hold(link, *presence, joined);
                 !again && !again.error().refused &&
                 again.error().text.find("already joined") != std::string::npos) {
        // Away long enough for the entry to go, and another machine's join took the perch.
        std::cerr << "kiv-hub: " << again.error().text << "; this join no longer takes its "
                  << "messages from the hub\n";
        exit_status = 1;
        break;
      }
    }
  }
  natsSubscription_Destroy(subscription);
  if (exit_status == 0) (void)kvStore_Delete(presence->store, joined.key.c_str());
  return exit_status;
}

}  // namespace kiv
