#include "common/perch_wait.h"

#include <algorithm>

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLookStep{50};

}  // namespace

WaitEnd wait_for_arrival(const std::filesystem::path&, Clock::time_point deadline,
                         const std::function<bool()>& arrived, const WaitControl& control) {
  const auto progress_every = std::max(control.progress_every, std::chrono::milliseconds(1));
  auto next_progress = Clock::now() + progress_every;
  for (;;) {
    if (control.cancel != nullptr && control.cancel->raised()) return WaitEnd::Cancelled;
    if (arrived()) return WaitEnd::Arrived;
    auto now = Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    if (control.on_progress && now >= next_progress) {
      control.on_progress();
      next_progress = Clock::now() + progress_every;
    }
    auto until = std::min(deadline, now + kLookStep);
    if (control.on_progress) until = std::min(until, next_progress);
    if (wait_for_cancel(control.cancel,
                        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()))) {
      return WaitEnd::Cancelled;
    }
  }
}

}  // namespace kiv
