// The cancel wait and the one deadline-and-cancel loop over the backends' waits.

#include "common/cancel_signal.h"

#include <algorithm>

#include "common/wait_backend.h"

namespace kiv {
namespace {

// How often a wait whose cancel signal has no OS object looks at its flag.
constexpr std::chrono::milliseconds kCancelLook{50};

}  // namespace

WaitEnd wait_until(std::intptr_t watch, const CancelSignal* cancel, std::chrono::milliseconds limit,
                   const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return WaitEnd::Done;
    if (cancel != nullptr && cancel->raised()) return WaitEnd::Cancelled;
    // Rounded up, so that the wait never ends before the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitEnd::TimedOut;
    const std::intptr_t object =
        cancel != nullptr ? CancelSignalAccess::object(*cancel) : kNoObject;
    wait_for_objects(watch, object,
                     cancel != nullptr && object == kNoObject ? std::min(left, kCancelLook) : left);
  }
}

bool wait_for_cancel(const CancelSignal* cancel, std::chrono::milliseconds limit) {
  return wait_until(kNoObject, cancel, limit, [] { return false; }) == WaitEnd::Cancelled;
}

}  // namespace kiv
