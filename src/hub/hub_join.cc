// kiv-hub's join: the hold of a perch on the hub, its presence kept fresh, and its messages taken
// through its durable consumer into its spool here.
//
// The hold is the presence entry <perch>.<user>, made create-only: of two joins of one user on
// two machines one makes it, the other finds it and is refused with the holder's machine. An
// entry of this home's own (a join here that died: the join that starts now holds the perch's
// lock) is taken over with its revision. Joins of two users make two keys: each looks at the
// perch's other keys before and after it makes its own, and the earlier made of two live entries
// holds the perch (held_since); the later one takes its entry away again and is refused. The
// entry is refreshed every 20 s with its revision, and at once when a lost connection to the hub
// is made again; it goes a minute after its last refresh when the join dies, or is cut off from
// the hub.
//
// Each message is stored durably in the spool, with its id recorded there, before it is
// acknowledged: a join killed in between gets it again from the hub and stores it no second time.
// Its sender's hub user is the last token of its subject, which the hub's permissions vouch for;
// a message that names as its sender a perch that another user holds is shown as from
// "<user>:<perch>" (no perch id has a ":"), never as from that perch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// How long a join's pull waits at the hub for a message, how often the hub says meanwhile that
// it still holds the pull, and how long a pull that failed waits before it is asked again.
constexpr std::int64_t kPullWaitNs = 10'000'000'000;
constexpr std::int64_t kPullHeartbeatNs = 2'000'000'000;
constexpr auto kPullPause = std::chrono::milliseconds(250);
// How often the join looks whether its connection was made again.
constexpr auto kReconnectLook = std::chrono::milliseconds(250);
// How long a message handed to a join waits for its acknowledgement before the hub hands it
// over again (to this join, or the next).
constexpr std::int64_t kAckWaitNs = 30'000'000'000;
// How long a perch's consumer outlives the last pull of its join when the join did not leave in
// order (one that does removes it): the messages it would have taken wait in the stream, and the
// perch's next join makes the consumer again and takes them.
constexpr std::int64_t kConsumerIdleNs = 3'600'000'000'000;
// How long a join trusts what it found of a sender perch's holder.
constexpr auto kHolderLife = std::chrono::seconds(5);

struct Joined {
  std::string id;
  std::string user;
  std::string key;
  std::filesystem::path perch;
  std::string machine;
  std::string machine_id;
  std::string since;
  std::uint64_t revision = 0;
  std::uint64_t held = 0;  // the revision since which this join's entry holds the perch
};

std::string presence_value(HubLink& link, const Joined& joined) {
  Json value = {{"id", joined.id},
                {"machine", joined.machine},
                {"machine_id", joined.machine_id},
                {"user", link.user},
                {"joined", joined.since}};
  if (joined.held != 0) value["held"] = joined.held;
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

HubFault held_elsewhere(HubLink& link, const Joined& joined, const std::string& holder_value) {
  const Json holder = Json::parse(holder_value, nullptr, false);
  const std::string machine = holder.is_object() ? holder.value("machine", "?") : "?";
  return HubFault{"perch " + joined.id + " is already joined on the machine " + machine +
                      ", through " + link.shown,
                  false};
}

// The value of another user's live presence entry for the perch that holds it before `before`
// (any, when 0), the earliest; none when there is none.
Result<std::optional<std::string>, HubFault> other_holder(HubLink& link, Bucket& presence,
                                                          const Joined& joined,
                                                          std::uint64_t before) {
  auto keys = keys_matching(link, kPresenceBucket, hub_name(joined.id) + ".*");
  if (!keys) return unexpected(keys.error());
  std::optional<std::string> earliest;
  std::uint64_t earliest_held = 0;
  for (const auto& key : *keys) {
    if (key == joined.key || !parse_entry_key(key)) continue;
    auto entry = get_entry(link, presence, key);
    if (!entry) return unexpected(entry.error());
    if (!*entry) continue;
    const std::uint64_t held = held_since(**entry);
    if (before != 0 && held >= before) continue;
    if (!earliest || held < earliest_held) {
      earliest = (*entry)->value;
      earliest_held = held;
    }
  }
  return earliest;
}

// Makes this user's entry for the perch, or takes over this home's own.
Result<void, HubFault> make_entry(HubLink& link, Bucket& presence, Joined& joined) {
  joined.held = 0;
  const auto create = [&] {
    return while_unwritable(link, [&] {
      return kvStore_CreateString(&joined.revision, presence.store, joined.key.c_str(),
                                  presence_value(link, joined).c_str());
    });
  };
  natsStatus status = create();
  if (status == NATS_OK) {
    joined.held = joined.revision;
    return {};
  }
  auto entry = get_entry(link, presence, joined.key);
  if (!entry) return unexpected(entry.error());
  if (!*entry) {
    // Gone meanwhile (its minute ran out): one more try.
    status = create();
    if (status == NATS_OK) {
      joined.held = joined.revision;
      return {};
    }
    return unexpected(hub_fault(link, "the hold of " + joined.id, status));
  }
  const Json holder = Json::parse((*entry)->value, nullptr, false);
  const std::string machine_id = holder.is_object() ? holder.value("machine_id", "") : "";
  if (machine_id != joined.machine_id)
    return unexpected(held_elsewhere(link, joined, (*entry)->value));
  joined.held = held_since(**entry);
  status = while_unwritable(link, [&] {
    return kvStore_UpdateString(&joined.revision, presence.store, joined.key.c_str(),
                                presence_value(link, joined).c_str(), (*entry)->revision);
  });
  if (status == NATS_OK) return {};
  return unexpected(hub_fault(link, "the hold of " + joined.id, status));
}

// Makes the hold, or says who has it.
Result<void, HubFault> hold(HubLink& link, Bucket& presence, Joined& joined) {
  // Another user's join holds it: refused without a word written.
  auto before = other_holder(link, presence, joined, 0);
  if (!before) return unexpected(before.error());
  if (*before) return unexpected(held_elsewhere(link, joined, **before));
  if (auto made = make_entry(link, presence, joined); !made) return made;
  // Another user's join made its entry meanwhile: the earlier made holds the perch.
  auto raced = other_holder(link, presence, joined, joined.held);
  if (!raced || *raced) {
    (void)kvStore_Delete(presence.store, joined.key.c_str());
    if (!raced) return unexpected(raced.error());
    return unexpected(held_elsewhere(link, joined, **raced));
  }
  return {};
}

// What a join found of the holders of its messages' sender perches, by perch and sending user,
// trusted for a few seconds so that a stream of messages costs no look-up each.
struct SenderHolder {
  std::optional<Clock::time_point> until;
  std::optional<std::string> holder;  // another user that holds the perch
  bool told = false;
};
using SenderCheck = std::map<std::pair<std::string, std::string>, SenderHolder>;

// Who a message's sender perch is shown as: the perch, when no other hub user than the one that
// sent it holds it (or held it last), else "<user>:<perch>".
Result<std::string, HubFault> shown_sender(HubLink& link, SenderCheck& senders,
                                           const std::string& perch_id, const std::string& user,
                                           const std::string& target) {
  const auto now = Clock::now();
  auto& known = senders[{perch_id, user}];
  if (!known.until || *known.until <= now) {
    auto holder = find_holder(link, perch_id);
    if (!holder) return unexpected(holder.error());
    known.holder.reset();
    if (*holder && (*holder)->user != user) known.holder = (*holder)->user;
    known.until = now + kHolderLife;
    known.told = false;
  }
  if (!known.holder) return perch_id;
  if (!known.told) {
    known.told = true;
    std::cerr << "kiv-hub: a message to " << target << " from the hub user \"" << user
              << "\" names as its sender the perch " << perch_id << ", which the hub user \""
              << *known.holder << "\" holds: it is shown as from " << user << ":" << perch_id
              << '\n';
  }
  return user + ":" + perch_id;
}

// Stores the messages not stored before, then acknowledges them all; a message that cannot be
// stored (or whose sender cannot be looked up) is left unacknowledged and comes again.
void take(HubLink& link, Database& spool, const Joined& joined, SenderCheck& senders,
          natsMsgList& list) {
  std::vector<HandedMessage> received;
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* message = list.Msgs[i];
    const std::string sender = lossy_utf8(header(message, "Kiv-Sender"));
    // The stream takes only this user's subjects, each with a sender's user as its last token.
    const auto user = sender_of_subject(natsMsg_GetSubject(message));
    auto from = shown_sender(link, senders, sender, user.value_or("?"), joined.id);
    if (!from) {
      std::cerr << "kiv-hub: cannot take messages for " << joined.id << ": " << from.error().text
                << '\n';
      return;
    }
    HandedMessage m{
        .from_id = std::move(*from),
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
}

// What a join's threads share: the subscription its pulls wait on, and whether the join leaves
// (its standard input ended) or ends for another reason.
struct Pulling {
  std::mutex mutex;
  std::condition_variable changed;
  natsSubscription* subscription = nullptr;
  bool leaving = false;
  bool ended = false;
  // The subscription was ended to cut its waiting pull short, and is to be made again: a lost
  // connection was made again, and the pull may have been lost with it.
  bool renew = false;
};

// Binds a subscription to the perch's consumer (made before, so that ending the subscription
// never removes the consumer with it).
using Subscribe = std::function<natsStatus(natsSubscription**)>;

// Takes the perch's messages until the join leaves or ends. An idle join costs the hub one
// request each kPullWait: its pull waits at the hub, which hands over what waits (up to kBatch
// messages) the moment there is any, and says every kPullHeartbeat that it still holds the pull,
// so that a pull the hub lost (a cluster's node gone) is asked again within two of them; when a
// lost connection is made again, the pull is cut short and asked again at once (renew).
void pull(HubLink& link, Pulling& state, Database& spool, const Joined& joined,
          const Subscribe& subscribe) {
  SenderCheck senders;
  for (;;) {
    bool renew = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.leaving || state.ended) return;
      renew = std::exchange(state.renew, false);
      if (renew) {
        natsSubscription_Destroy(state.subscription);
        state.subscription = nullptr;
      }
    }
    if (renew) {
      natsSubscription* fresh = nullptr;
      const natsStatus made = subscribe(&fresh);
      std::unique_lock lock(state.mutex);
      state.subscription = fresh;
      if (made != NATS_OK) {
        state.renew = true;
        state.changed.wait_for(lock, kPullPause, [&] { return state.leaving || state.ended; });
        continue;
      }
      // Leaving meanwhile: the fresh subscription is ended as the last one was.
      if (state.leaving) return;
    }
    // "No wait" with a time limit: the hub answers as soon as it has any message, not only once
    // it has a whole batch.
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = kBatch;
    request.NoWait = true;
    request.Expires = kPullWaitNs;
    request.Heartbeat = kPullHeartbeatNs;
    natsMsgList list{};
    const natsStatus status = natsSubscription_FetchRequest(&list, state.subscription, &request);
    if (status == NATS_OK && list.Count > 0) {
      std::lock_guard lock(state.mutex);
      take(link, spool, joined, senders, list);
    }
    natsMsgList_Destroy(&list);
    // Nothing waiting, the pull's time out, or a pull the hub no longer answered: asked again at
    // once. Anything else (the connection away, the hub refusing) is asked again a little later.
    if (status != NATS_OK && status != NATS_TIMEOUT && status != NATS_NOT_FOUND &&
        status != NATS_MISSED_HEARTBEAT) {
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, kPullPause, [&] { return state.leaving || state.ended; });
    }
  }
}

}  // namespace

int hub_join(HubLink& link, const Json& request) {
  Joined joined{.id = request.value("id", ""),
                .user = link.user,
                .key = entry_key(request.value("id", ""), link.user),
                .perch = utf8_path(request.value("perch", "")),
                .machine = machine_name(),
                .machine_id = machine_id(utf8_path(request.value("home", "."))),
                .since = utc_timestamp(std::chrono::system_clock::now())};
  const auto fail = [](const HubFault& fault) {
    say({{"ok", false}, {"error", fault.text}});
    return 1;
  };
  if (auto made = make_message_stream(link, joined.user); !made) return fail(made.error());
  auto directory = make_bucket(link, kDirectoryBucket);
  if (!directory) return fail(directory.error());
  auto presence = make_bucket(link, kPresenceBucket);
  if (!presence) return fail(presence.error());
  if (auto held = hold(link, *presence, joined); !held) return fail(held.error());
  const std::string entry = Json{{"id", joined.id}, {"user", link.user}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
  std::uint64_t revision = 0;
  if (natsStatus status = while_unwritable(link,
                                           [&] {
                                             return kvStore_PutString(&revision, directory->store,
                                                                      joined.key.c_str(),
                                                                      entry.c_str());
                                           });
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
  const std::string stream = message_stream(joined.user);
  options.Stream = stream.c_str();
  options.Config.AckPolicy = js_AckExplicit;
  options.Config.AckWait = kAckWaitNs;
  options.Config.DeliverPolicy = js_DeliverAll;
  options.Config.InactiveThreshold = kConsumerIdleNs;
  const std::string filter = message_filter(joined.user, joined.id);
  const std::string durable = consumer_name(joined.id);
  // The consumer is made first and the subscription then binds to it: a subscription that made
  // its consumer would remove it when it is ended, and the join ends its subscription to cut a
  // waiting pull short. One of an earlier join (of this perch on any machine) is taken as it is.
  jsConsumerConfig consumer = options.Config;
  consumer.Durable = durable.c_str();
  consumer.FilterSubject = filter.c_str();
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = while_leaderless(
      link,
      [&](jsErrCode* c) {
        jsConsumerInfo* info = nullptr;
        const natsStatus made =
            js_AddConsumer(&info, link.js, stream.c_str(), &consumer, nullptr, c);
        if (info) jsConsumerInfo_Destroy(info);
        return made;
      },
      &code);
  const Subscribe subscribe = [&](natsSubscription** subscription) {
    jsErrCode ignored = static_cast<jsErrCode>(0);
    return while_leaderless(
        link,
        [&](jsErrCode* c) {
          *subscription = nullptr;
          return js_PullSubscribe(subscription, link.js, filter.c_str(), durable.c_str(), nullptr,
                                  &options, c);
        },
        &ignored);
  };
  natsSubscription* subscription = nullptr;
  if (status == NATS_OK || code == JSConsumerNameExistErr || code == JSConsumerExistingActiveErr) {
    status = subscribe(&subscription);
    code = static_cast<jsErrCode>(0);
  }
  if (status != NATS_OK) {
    (void)kvStore_Delete(presence->store, joined.key.c_str());
    return fail(hub_fault(link, "the consumer of " + joined.id, status, code));
  }
  say({{"ok", true}, {"held", true}});

  // Standard input ends when the join leaves in order, or dies: the pull waiting at the hub is
  // cut short by ending the subscription (under the lock, so never while messages are being
  // stored and acknowledged).
  auto state = std::make_shared<Pulling>();
  state->subscription = subscription;
  std::thread([state] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::lock_guard lock(state->mutex);
    state->leaving = true;
    // (A join that lost its hold leaves the consumer to the join that holds the perch now.)
    if (state->subscription && !state->ended) {
      (void)natsSubscription_Unsubscribe(state->subscription);
    }
    state->changed.notify_all();
  }).detach();
  std::thread puller([&] { pull(link, *state, *spool, joined, subscribe); });

  // The hold is kept here, beside the pulls: every 20 s, and at once when a lost connection to
  // the hub is made again (the presence may have gone meanwhile), which the client library says
  // on its own thread and this one looks at four times a second without asking the hub.
  auto refresh_at = Clock::now() + kRefresh;
  int exit_status = 0;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->changed.wait_for(lock, kReconnectLook, [&] { return state->leaving; })) break;
    }
    const bool reconnected = link.reconnected.exchange(false);
    if (reconnected) {
      // The waiting pull may have gone with the connection: it is cut short and asked again.
      std::lock_guard lock(state->mutex);
      if (state->subscription && !state->leaving) {
        state->renew = true;
        (void)natsSubscription_Unsubscribe(state->subscription);
      }
    }
    if (!reconnected && Clock::now() < refresh_at) continue;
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
      // Away long enough for the entry to go, and another machine's join took the perch. Its
      // consumer is that join's too, so it stays: the pull waiting now ends by its own time.
      std::cerr << "kiv-hub: " << again.error().text << "; this join no longer takes its "
                << "messages from the hub\n";
      exit_status = 1;
      std::lock_guard lock(state->mutex);
      state->ended = true;
      break;
    }
  }
  puller.join();
  {
    std::lock_guard lock(state->mutex);
    natsSubscription_Destroy(std::exchange(state->subscription, nullptr));
  }
  if (exit_status == 0) {
    // Leaving in order: the consumer goes first (what waits for the perch stays in the stream,
    // for its next join), then the hold.
    (void)js_DeleteConsumer(link.js, stream.c_str(), durable.c_str(), nullptr, &code);
    (void)kvStore_Delete(presence->store, joined.key.c_str());
  }
  return exit_status;
}

}  // namespace kiv
