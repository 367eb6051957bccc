// The wait for a process's end, the same on every OS over the backends' steps.

#include "common/process_exit.h"

#include "common/wait_backend.h"

namespace kiv {

bool wait_for_process_exit(ProcessExit& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit) {
  ProcessExitState& state = *watch.state_;
  return wait_until(process_exit_object(state), cancel, limit,
                    [&] { return process_has_exited(state); }) == WaitEnd::Done;
}

}  // namespace kiv
