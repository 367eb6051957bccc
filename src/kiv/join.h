#pragma once
// The join command: this process becomes a perch and receives its messages until it is told to
// leave. It sets the perch up (the layout, the perch's lock, its record, the registry entry of
// its receiver's address, the ready marker), receives with the receiver of receiver.h, and on
// leaving takes back what says it is live. Every message it takes over TCP is first made
// durable in the perch's spool and only then reported (and the sender told it was taken);
// messages queued in the spool are reported as they are queued (at the start, and whenever
// ".has-messages" is written anew). join takes nothing out of the spool: that is for the readers
// (kiv inbox).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/outcomes.h"
#include "common/records.h"
#include "common/result.h"

namespace kiv {

struct JoinRequest {
  std::string id;
  PerchState state = PerchState::Listener;
  // The process whose life the perch follows (the agent host's session): recorded as the
  // record's parent pid instead of join's own parent, and join leaves in order once it has ended
  // (looked at every second, by its process identity, so that another process given its pid
  // does not keep join).
  std::optional<std::uint32_t> watch_pid;
};

// What join reports while it runs. The callbacks are called on join's threads, never two at
// once, and must not block for long (the receiving waits meanwhile).
struct JoinEvents {
  // Once, before `joined`: `leave` asks join to leave, which it then does as on a termination
  // signal. It may be called from any thread at any time; once join has left it does nothing.
  std::function<void(std::function<void()> leave)> can_leave;
  std::function<void(const std::string& address)> joined;    // once, after "ready" is written
  std::function<void(const InboxMessage& message)> message;  // each message, once it is durable
  // A refused connection, a spool error, the hub's helper that ended and was started again.
  std::function<void(const std::string& text)> problem;
};

enum class JoinFailureKind { Usage, Failed };

struct JoinFailure {
  JoinFailureKind kind = JoinFailureKind::Failed;
  std::string message;
};

// Joins as perch `request.id` in `home` (found by the caller: the setting up and the leaving
// use that one) and returns when a termination signal (or, on Windows, the closing
// of the console or stop's leave request) asks it to leave. A signal that comes while join starts
// waits until it can leave in order (it holds the signals from its first step, and lets them
// through before it writes "ready"), and makes it leave then; a start that fails returns with
// them still held. On leaving it removes its "ready" marker and its registry row (when the row is
// still its own), keeps info.json, the spool and the inbox, and returns success, or Failed when
// the row could not be removed. With a hub, a helper that ends by itself is started again
// (keep_hub_hold); one that cannot be makes join leave in order and return Failed, saying why. A
// ready marker and the new files of the record and markers that an ended join left are removed once
// join holds the perch. Fails before anything is changed with Usage for an id that names no perch
// or the state Working (stop removes a working perch, spool included), and with Failed when another
// live process holds the perch (its ready marker and recorded pid say so, or another join holds the
// perch directory's lock, taken for the whole join so that of two joins started at once only one
// goes on); Failed when the watched process does not run; Failed also when the perch cannot be set
// up (what was set up by then is taken away again: the registry row, the record and ".join" as
// they were, the perch directory it made unless a message reached it).
// The refusals that look at nothing, join_perch's first step: Usage for an id that names no perch
// or the state Working. A front end asks before it finds the home, so that a refused join makes
// no home.
std::optional<JoinFailure> join_refusal(const JoinRequest& request);

Result<void, JoinFailure> join_perch(const std::filesystem::path& home, const JoinRequest& request,
                                     const JoinEvents& events);

}  // namespace kiv
