#pragma once
// What kiv keeps on the hub, which kiv-hub makes when it is missing, so that a hub's
// configuration needs only users, permissions and JetStream:
// - a stream per hub user, KIV_MSG_<user> (subjects kiv.msg.<user>.>, file storage, replicated on
//   as many nodes as the cluster has, up to 3): each message for a perch that user holds, until
//   that perch's join has stored it (hub_names.h). It is a work queue (a message goes once its
//   perch's consumer acknowledges it), refuses new messages when full rather than dropping queued
//   ones, and forgets a message id for deduplication only after 2 minutes, longer than any retry
//   of a send;
// - the bucket KIV_DIRECTORY: every perch id the hub has seen, under the key <perch>.<user> of
//   each user that held it, with no time limit;
// - the bucket KIV_PRESENCE: the perches whose join runs now, under <perch>.<user>, each entry
//   refreshed while it runs and gone a minute after its last refresh. Of two users' entries for
//   one perch the earlier made holds it (held_since).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "common/result.h"
#include "hub/hub_link.h"

namespace kiv {

// A user's stream holds at most this much. JetStream sets a stream's whole limit aside in the
// server's store when the stream is made (and refuses the stream when the store has not that much
// room left), so each user's stream asks for a share a team's hub can give every user: 20 users
// take 5 GiB, and a user's stream still holds 16 messages of the largest size, or some hundred
// thousand of the usual. An account whose JetStream limits allow less gets less: at most its
// limit for one stream, and half its storage that no stream has set aside yet.
inline constexpr std::int64_t kUserStreamBytes = std::int64_t{256} << 20;
inline constexpr char kDirectoryBucket[] = "KIV_DIRECTORY";
inline constexpr char kPresenceBucket[] = "KIV_PRESENCE";
inline constexpr std::int64_t kPresenceLifeSeconds = 60;

// A bucket bound for use; destroyed with it.
struct Bucket {
  kvStore* store = nullptr;
  Bucket() = default;
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  Bucket(Bucket&& other) noexcept : store(std::exchange(other.store, nullptr)) {}
  ~Bucket() {
    if (store) kvStore_Destroy(store);
  }
};

// Whether a call failed only for a moment: the cluster has no leader for the stream or the
// JetStream system (a node's failover), or the call timed out or lost its connection meanwhile.
bool leaderless(natsStatus status, jsErrCode code);

// Calls `call` (which returns its status and sets its JetStream error code) again while it fails
// for a moment, for up to 15 s in all; its last status. A call the hub refused a permission
// (which the client sees as a timeout, the server saying so on its own) is not called again.
template <typename F, typename Passing = decltype(&leaderless)>
natsStatus while_leaderless(HubLink& link, F call, jsErrCode* code, Passing passing = &leaderless) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    *code = static_cast<jsErrCode>(0);
    forget_async_error(link);  // what the server says meanwhile is of this call
    const natsStatus status = call(code);
    if (status == NATS_OK || !passing(status, *code) || refused_meanwhile(link) ||
        std::chrono::steady_clock::now() >= deadline) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Whether a write into a bucket that exists failed only for a moment: as leaderless, or no one
// answered it, as happens while a bucket just made (by this join or another at the same moment)
// has no leader of its stream yet.
bool unwritable(natsStatus status, jsErrCode code);

// Calls a write into a bucket that exists (which returns its status) again while it fails for a
// moment (unwritable), within the same 15 s as while_leaderless.
template <typename F>
natsStatus while_unwritable(HubLink& link, F call) {
  jsErrCode code = static_cast<jsErrCode>(0);
  return while_leaderless(
      link, [&](jsErrCode*) { return call(); }, &code, &unwritable);
}

// The bucket, or none when the hub has none of that name yet (nothing was ever put in it).
Result<std::optional<Bucket>, HubFault> find_bucket(HubLink& link, const char* name);
// The bucket, made when missing.
Result<Bucket, HubFault> make_bucket(HubLink& link, const char* name);
// The message stream of the hub user `user`, made when missing.
Result<void, HubFault> make_message_stream(HubLink& link, const std::string& user);

// An entry's value, or none when the key has none (never put, deleted or expired).
struct Entry {
  std::string value = {};
  std::uint64_t revision = 0;
  std::int64_t created_ns = 0;  // when the hub stored it, by the hub's clock
};
// The revision since which a presence entry has held its perch: the one its value keeps
// ("held"), or its own when it keeps none (it was made and not yet refreshed).
std::uint64_t held_since(const Entry& entry);
Result<std::optional<Entry>, HubFault> get_entry(HubLink& link, Bucket& bucket,
                                                 const std::string& key);

// The last entry of the bucket `name` whose key matches `keys` (a key, or a pattern with "*" for
// a token), by one request for the last message of its subjects, without binding the bucket
// first (what a send needs): none when the bucket has no such key. A deleted key's entry is its
// deletion, with no value.
struct LastEntry {
  std::string key = {};
  std::optional<std::string> value = {};
};
Result<std::optional<LastEntry>, HubFault> read_last(HubLink& link, const char* name,
                                                     const std::string& keys);

// The keys of the bucket `name` that match `keys`, deleted ones included, by one request.
Result<std::vector<std::string>, HubFault> keys_matching(HubLink& link, const char* name,
                                                         const std::string& keys);

// Who holds the perch `id` on the hub: the user of its live presence entry, or else of its
// latest directory entry (messages for it wait in that user's stream); none when the hub has
// never seen it. A send reads one entry when a join holds the perch, two when none does.
struct Holder {
  std::string user;
  bool present = false;
};
Result<std::optional<Holder>, HubFault> find_holder(HubLink& link, std::string_view id);

// The id this home is known by on the hub beside its machine's name: 16 random hex digits, kept
// in the home's "hub-machine" (made on first use), so that two machines of one name, or two homes
// on one machine, are told apart.
std::string machine_id(const std::filesystem::path& home);

}  // namespace kiv
