#pragma once
// Waiting for a message to reach a perch: what `kiv inbox --wait` and a ring's wait for its
// answer share. The wait looks when something lands in the perch (a row in its spool, its
// ".has-messages" marker, a ".msg" file in its inbox), and can be ended from another thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/cancel_signal.h"

namespace kiv {

// How a caller steers a wait from outside it.
struct WaitControl {
  const CancelSignal* cancel = nullptr;  // ends the wait at once when raised; may be null
  std::function<void()> on_progress{};   // called on the waiting thread at least every
                                         // progress_every while it waits; may be empty
  std::chrono::milliseconds progress_every{std::chrono::seconds(5)};
  // Names of other entries of the perch (".activity") whose making or writing has the wait ask
  // `arrived` too, as a landing does.
  std::vector<std::string> also_entries{};
};

enum class WaitEnd { Arrived, TimedOut, Cancelled };

// Asks `arrived` at once, and then each time something lands in `perch`, until it says yes
// (Arrived), `deadline` passes (TimedOut) or control.cancel is raised (Cancelled, also when it
// was raised before the call; `arrived` is then not asked). `arrived` runs on the calling thread
// and is what opens the spool: between its calls the wait holds nothing of the perch open that
// would keep it from being removed. The perch may be missing, or be removed and made again
// during the wait: what lands in it then is seen all the same.
WaitEnd wait_for_arrival(const std::filesystem::path& perch,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& arrived, const WaitControl& control);

}  // namespace kiv
