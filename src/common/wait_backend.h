#pragma once
// For the platform layer's own files, not for its callers: the one deadline-and-cancel loop
// (cancel_signal.cc) that the cancel wait, the directory watch's wait and the wait for a
// process's end share, and the small
// steps of it that each backend gives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/cancel_signal.h"
#include "common/directory_watch.h"
#include "common/process_exit.h"

namespace kiv {

// An OS object a wait can wait on: a descriptor (Linux) or a handle (Windows).
constexpr std::intptr_t kNoObject = -1;

struct CancelSignalAccess {
  // The signal's OS object, set once it is raised; kNoObject when the OS gave none.
  static std::intptr_t object(const CancelSignal& cancel) { return cancel.handle_; }
};

// Backend of the cancel signal: waits at most `step` until either object is set (kNoObject:
// none to wait on). May return sooner.
void wait_for_objects(std::intptr_t watch, std::intptr_t cancel, std::chrono::milliseconds step);

// Backend of the watch: the object that is set while the watch holds something to take.
std::intptr_t watch_object(DirectoryWatchState& watch);

// Backend of the watch: adds what the watch holds now to `changes`, without waiting. False once
// the watch is lost, and from then on.
bool take_changes(DirectoryWatchState& watch, std::vector<WatchedChange>& changes);

// Backend of the process exit watch: the object that is set once the process has ended.
std::intptr_t process_exit_object(ProcessExitState& watch);

// Backend of the process exit watch: whether the process has ended, without waiting.
bool process_has_exited(ProcessExitState& watch);

enum class WaitEnd { Done, Cancelled, TimedOut };

// Asks `done` first and after each wake-up, and returns once it says so, `cancel` (may be null)
// is raised or `limit` has passed; meanwhile waits on `watch` (kNoObject: none) and the cancel
// signal's object.
WaitEnd wait_until(std::intptr_t watch, const CancelSignal* cancel, std::chrono::milliseconds limit,
                   const std::function<bool()>& done);

}  // namespace kiv
