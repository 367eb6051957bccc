// A child run on Linux: posix_spawn, both pipes and the child's process descriptor under one
// poll().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/child_run.h"
#include "common/spawn_linux.h"
#include "common/system_linux.h"

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace kiv {
namespace {

// Ends the child and its process group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits for a child run to finish: both pipes read to their ends together (so neither can fill
// and stall the child) and the child ended. One poll() waits for all of it under the limit, with
// no second thread: the child's end arrives through `exit_fd`, its process descriptor. Without
// one (a kernel before Linux 5.3), the end is asked for at growing intervals once the pipes have
// ended. Past `deadline` it returns with `timed_out` set. The child is never reaped here.
std::optional<std::string> await_child(
    pid_t pid, int out_fd, int err_fd, int exit_fd,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string* out,
    std::string* err, bool* timed_out) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  bool ended = false;
  int backoff_ms = 1;
  char buffer[16384];
  for (;;) {
    const bool pipes_ended = fds[0].fd < 0 && fds[1].fd < 0;
    if (pipes_ended && !ended && exit_fd < 0) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
          errno != EINTR) {
        return posix_error("waitid", errno);
      }
      ended = info.si_pid != 0;
    }
    if (pipes_ended && ended) return std::nullopt;

    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *timed_out = true;
        return std::nullopt;
      }
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    if (pipes_ended && exit_fd < 0) {
      timeout = timeout < 0 ? backoff_ms : std::min(timeout, backoff_ms);
      backoff_ms = std::min(backoff_ms * 2, 50);
    }
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return posix_error("poll", errno);
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ended = true;
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return posix_error("read", errno);
      }
    }
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit) {
  ChildRun run;
  if (argv.empty()) return run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  setup.input = {.path = "/dev/null", .flags = O_RDONLY};
  setup.output.fd = out_write.get();
  setup.error.fd = err_write.get();
  // The child leads its own process group, so a run past its limit can end whatever it started too.
  setup.leads = SpawnLeads::Group;
  setup.search_path = true;
  const auto spawned = spawn(argv, setup);
  if (!spawned) return run;
  const pid_t pid = *spawned;
  run.started = true;
  out_write.reset();
  err_write.reset();

  // The limit runs from the start. The process descriptor is taken while the child cannot yet
  // have been reaped, so it names this child.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  const Fd exit_fd(::pidfd_open(pid, 0));
  run.io_error = await_child(pid, out_read.get(), err_read.get(), exit_fd.get(), deadline, &run.out,
                             &run.err, &run.timed_out);
  // Past the limit, or when waiting failed, the child's group is ended: a process outside the
  // group (one that called setsid) may still hold the output pipes open, and the run does not
  // wait for it. The child is not reaped yet, so the group id is still its own.
  if (run.timed_out || run.io_error) kill_group(pid);
  // Closing our ends lets a child still writing end (EPIPE) instead of blocking.
  out_read.reset();
  err_read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!run.io_error) run.io_error = posix_error("waitpid", errno);
      return run;
    }
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kiv
