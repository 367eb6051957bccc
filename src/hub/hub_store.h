#pragma once
// What kiv keeps on the hub, which kiv-hub makes when it is missing, so that a hub's
// configuration needs only users, permissions and JetStream:
// - the stream KIV_MESSAGES (subjects kiv.msg.>, file storage, replicated on as many nodes as the
//   cluster has, up to 3): each message for a perch until that perch's join has stored it. It
//   is a work queue (a message goes once its perch's consumer acknowledges it), refuses new
//   messages when full rather than dropping queued ones, and forgets a message id for
//   deduplication only after 2 minutes, longer than any retry of a send;
// - the bucket KIV_DIRECTORY: every perch id the hub has seen, with no time limit;
// - the bucket KIV_PRESENCE: the perches whose join runs now, each entry refreshed while it
//   runs and gone a minute after its last refresh.
// Keys are the perches' hub names (hub_names.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nats/nats.h>

#include "common/result.h"
#include "hub/hub_link.h"

namespace kiv {

inline constexpr char kMessageStream[] = "KIV_MESSAGES";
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
// for a moment, for up to 15 s in all; its last status.
template <typename F>
natsStatus while_leaderless(F call, jsErrCode* code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    *code = static_cast<jsErrCode>(0);
    const natsStatus status = call(code);
    if (status == NATS_OK || !leaderless(status, *code) ||
        std::chrono::steady_clock::now() >= deadline) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The bucket, or none when the hub has none of that name yet (nothing was ever put in it).
Result<std::optional<Bucket>, HubFault> find_bucket(HubLink& link, const char* name);
// The bucket, made when missing.
Result<Bucket, HubFault> make_bucket(HubLink& link, const char* name);
// The message stream, made when missing.
Result<void, HubFault> make_message_stream(HubLink& link);

// An entry's value, or none when the key has none (never put, deleted or expired).
struct Entry {
  std::string value = {};
  std::uint64_t revision = 0;
  std::int64_t created_ns = 0;  // when the hub stored it, by the hub's clock
};
Result<std::optional<Entry>, HubFault> get_entry(HubLink& link, Bucket& bucket,
                                                 const std::string& key);

// The value of `key` in the bucket `name` by one request for the last message of its subject,
// without binding the bucket first (what a send, which looks up two keys once, needs): none when
// the bucket or the key is not there (never put, deleted, or gone with its time limit).
Result<std::optional<std::string>, HubFault> read_key(HubLink& link, const char* name,
                                                      const std::string& key);

// The id this home is known by on the hub beside its machine's name: 16 random hex digits, kept
// in the home's "hub-machine" (made on first use), so that two machines of one name, or two homes
// on one machine, are told apart.
std::string machine_id(const std::filesystem::path& home);

}  // namespace kiv
