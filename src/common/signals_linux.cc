// Signals on Linux: the termination signals held and let through per thread; a request to leave
// is the termination signal itself.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <limits>

#include "common/signals.h"
#include "common/system_linux.h"

namespace kiv {

std::vector<int> termination_signals() {
  return {SIGINT, SIGTERM, SIGHUP};
}

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : termination_signals()) sigaddset(&set, number);
  return set;
}

}  // namespace

void hold_termination_signals() {
  const sigset_t set = termination_set();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool termination_signal_waiting() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int number : termination_signals()) {
    if (sigismember(&pending, number) == 1) return true;
  }
  return false;
}

void let_termination_signals_through() {
  const sigset_t set = termination_set();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void on_console_close(std::function<void()>) {}

void ask_to_leave(std::uint32_t pid) {
  if (representable_pid(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void on_leave_request(std::function<void()>) {}

}  // namespace kiv
