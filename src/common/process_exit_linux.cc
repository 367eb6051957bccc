// The watch on a process's end on Linux: its process descriptor (pidfd), readable once it has
// ended, reaped or not.

#include <poll.h>
#include <sys/types.h>

#include <cerrno>

#include "common/process_exit.h"
#include "common/system_linux.h"
#include "common/wait_backend.h"

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace kiv {

struct ProcessExitState {
  Fd pidfd;
};

ProcessExit::ProcessExit(std::unique_ptr<ProcessExitState> state) : state_(std::move(state)) {}
ProcessExit::ProcessExit(ProcessExit&& other) noexcept = default;
ProcessExit& ProcessExit::operator=(ProcessExit&& other) noexcept = default;
ProcessExit::~ProcessExit() = default;

std::optional<ProcessExit> watch_process_exit(std::uint32_t pid) {
  if (!representable_pid(pid)) return std::nullopt;
  auto state = std::make_unique<ProcessExitState>();
  // pidfd_open fails for a pid no process has (ESRCH); a zombie's descriptor is readable at once.
  state->pidfd.reset(::pidfd_open(static_cast<pid_t>(pid), 0));
  if (state->pidfd.get() < 0) return std::nullopt;
  ProcessExit watch(std::move(state));
  if (wait_for_process_exit(watch, nullptr, std::chrono::milliseconds(0))) return std::nullopt;
  return watch;
}

std::intptr_t process_exit_object(ProcessExitState& state) {
  return state.pidfd.get();
}

bool process_has_exited(ProcessExitState& state) {
  pollfd fd{state.pidfd.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  // A descriptor the kernel calls broken has nothing left to wait for.
  return ready != 0;
}

}  // namespace kiv
