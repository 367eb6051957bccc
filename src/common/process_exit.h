#pragma once
// Waiting for another process to end, woken by the OS at its end: no look at the process now
// and then.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/cancel_signal.h"

namespace kiv {

// What the backend keeps of a watch: a process descriptor (Linux) or a process handle (Windows).
struct ProcessExitState;

// A watch on one run of a process, which names that run even once its pid is given to another
// process. Move-only.
class ProcessExit {
 public:
  ProcessExit(ProcessExit&& other) noexcept;
  ProcessExit& operator=(ProcessExit&& other) noexcept;
  ProcessExit(const ProcessExit&) = delete;
  ProcessExit& operator=(const ProcessExit&) = delete;
  ~ProcessExit();

 private:
  explicit ProcessExit(std::unique_ptr<ProcessExitState> state);
  friend std::optional<ProcessExit> watch_process_exit(std::uint32_t pid);
  friend bool wait_for_process_exit(ProcessExit& watch, const CancelSignal* cancel,
                                    std::chrono::milliseconds limit);

  std::unique_ptr<ProcessExitState> state_;
};

// Starts watching process `pid` for its end. None when it runs no more (or never did), the caller
// may not watch it, the id is one the OS cannot represent, or the OS gives no way to be woken at
// a process's end (Linux before 5.3, which has no process descriptors).
std::optional<ProcessExit> watch_process_exit(std::uint32_t pid);

// Waits until the process has ended (true; at once when it had already), or `cancel` (may be
// null) is raised or `limit` has passed (false).
bool wait_for_process_exit(ProcessExit& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit);

}  // namespace kiv
