// The watch's wait, the same on every OS over the backends' steps.

#include "common/directory_watch.h"

#include "common/wait_backend.h"

namespace kiv {

WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit) {
  DirectoryWatchState& state = *watch.state_;
  WatchWake wake;
  bool lost = false;
  const WaitEnd end = wait_until(watch_object(state), cancel, limit, [&] {
    lost = !take_changes(state, wake.changes);
    return lost || !wake.changes.empty();
  });
  if (lost) {
    wake.end = WatchEnd::Lost;
  } else if (end == WaitEnd::Done) {
    wake.end = WatchEnd::Changed;
  } else {
    wake.end = end == WaitEnd::Cancelled ? WatchEnd::Cancelled : WatchEnd::TimedOut;
  }
  return wake;
}

}  // namespace kiv
