// A piped child on Linux: posix_spawn with a pipe each way, lines read under poll().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/piped_child.h"
#include "common/spawn_linux.h"
#include "common/system_linux.h"
#include "common/wait_backend.h"

namespace kiv {

struct PipedChildState {
  Fd input;
  Fd output;
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;
  std::string read_ahead;
  bool output_ended = false;
};

namespace {

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Reaps the child when it has ended (without waiting, or waiting for it).
bool reap(PipedChildState& child, bool wait) {
  if (child.reaped) return true;
  for (;;) {
    const pid_t got = ::waitpid(child.pid, &child.status, wait ? 0 : WNOHANG);
    if (got == child.pid) {
      child.reaped = true;
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

void end_group(PipedChildState& child) {
  // The child leads its group and is not reaped yet, so the group id is still its own.
  if (child.reaped || child.pid <= 0) return;
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

}  // namespace

void PipedChildEnd::operator()(PipedChildState* state) const {
  end_group(*state);
  state->input.reset();
  state->output.reset();
  (void)reap(*state, true);
  delete state;
}

Result<PipedChild, std::string> start_piped_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return unexpected(std::string("nothing to start"));
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return unexpected(posix_error("pipe2", errno));
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(posix_error("pipe2", errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  SpawnSetup setup;
  setup.input.fd = in_read.get();
  setup.output.fd = out_write.get();
  setup.error.fd = STDERR_FILENO;
  setup.leads = SpawnLeads::Group;
  auto spawned = spawn(argv, setup);
  if (!spawned) return unexpected(spawned.error());
  PipedChild child(new PipedChildState);
  child->pid = *spawned;
  child->input.reset(in_write.release());
  child->output.reset(out_read.release());
  return child;
}

Result<void, std::string> write_child_input(PipedChildState& child, std::string_view bytes) {
  while (!bytes.empty()) {
    if (child.input.get() < 0) return unexpected(std::string("the child's input is closed"));
    const ssize_t wrote = ::write(child.input.get(), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return unexpected(posix_error("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

void close_child_input(PipedChildState& child) {
  child.input.reset();
}

ChildLine read_child_line(PipedChildState& child, std::chrono::steady_clock::time_point deadline,
                          const CancelSignal* cancel) {
  // The cancel signal's descriptor is waited on beside the output; a signal without one (the
  // system gave none) is looked at every 50 ms.
  const std::intptr_t stop = cancel ? CancelSignalAccess::object(*cancel) : kNoObject;
  constexpr int kCancelLook = 50;
  char buffer[16384];
  for (;;) {
    if (const auto feed = child.read_ahead.find('\n'); feed != std::string::npos) {
      ChildLine line{ChildLineKind::Line, child.read_ahead.substr(0, feed)};
      child.read_ahead.erase(0, feed + 1);
      return line;
    }
    if (child.output_ended) {
      if (child.read_ahead.empty()) return {ChildLineKind::End, {}};
      return {ChildLineKind::Line, std::exchange(child.read_ahead, {})};
    }
    if (cancel && cancel->raised()) return {ChildLineKind::Cancelled, {}};
    pollfd fds[2] = {{child.output.get(), POLLIN, 0}, {static_cast<int>(stop), POLLIN, 0}};
    int timeout = poll_timeout(deadline);
    if (cancel && stop == kNoObject) timeout = std::min(timeout, kCancelLook);
    const int ready = ::poll(fds, stop == kNoObject ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {ChildLineKind::Failed, posix_error("poll", errno)};
    }
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return {ChildLineKind::TimedOut, {}};
      continue;
    }
    if (fds[0].revents == 0) continue;  // the cancel signal: said at the loop's start
    const ssize_t got = ::read(child.output.get(), buffer, sizeof buffer);
    if (got > 0) {
      child.read_ahead.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      child.output_ended = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return {ChildLineKind::Failed, posix_error("read", errno)};
    }
  }
}

int finish_child(PipedChildState& child, std::chrono::steady_clock::time_point deadline) {
  // The child's end is looked for at growing intervals: a helper ends within milliseconds of
  // being asked, and this runs once per child.
  auto pause = std::chrono::milliseconds(1);
  while (!reap(child, false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      end_group(child);
      (void)reap(child, true);
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
}

}  // namespace kiv
