// The watch on a process's end on Windows: a handle on the process, signalled once it has ended.

#include "common/system_win32.h"

#include "common/process_exit.h"
#include "common/wait_backend.h"

namespace kiv {

struct ProcessExitState {
  Handle process;
};

ProcessExit::ProcessExit(std::unique_ptr<ProcessExitState> state) : state_(std::move(state)) {}
ProcessExit::ProcessExit(ProcessExit&& other) noexcept = default;
ProcessExit& ProcessExit::operator=(ProcessExit&& other) noexcept = default;
ProcessExit::~ProcessExit() = default;

std::optional<ProcessExit> watch_process_exit(std::uint32_t pid) {
  auto state = std::make_unique<ProcessExitState>();
  // Pid 0 (the idle process) and the ids no process has fail to open.
  state->process.reset(::OpenProcess(SYNCHRONIZE | kQueryLimitedInformation, FALSE, pid));
  if (!state->process.valid()) return std::nullopt;
  ProcessExit watch(std::move(state));
  if (wait_for_process_exit(watch, nullptr, std::chrono::milliseconds(0))) return std::nullopt;
  return watch;
}

std::intptr_t process_exit_object(ProcessExitState& state) {
  return reinterpret_cast<std::intptr_t>(state.process.get());
}

bool process_has_exited(ProcessExitState& state) {
  return ::WaitForSingleObject(state.process.get(), 0) != WAIT_TIMEOUT;
}

}  // namespace kiv
