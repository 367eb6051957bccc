// The POSIX half of the test support.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support.h"

extern char** environ;

namespace kiv::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ChildProcess::ChildProcess() {
  pid_t pid;
  char arg0[] = "sleep";
  char arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "cannot start sleep";
    return;
  }
  pid_ = static_cast<std::uint32_t>(pid);
}

ChildProcess::~ChildProcess() {
  if (pid_ != 0 && !reaped_) kill_and_reap();
}

int ChildProcess::reap() {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

void ChildProcess::kill_and_reap() {
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  reap();
}

void ChildProcess::kill_unreaped() {
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  siginfo_t info{};
  // WNOWAIT: the wait ends once the child has ended and leaves it to be reaped later.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::survives(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (got == static_cast<pid_t>(pid_)) {
      reaped_ = true;
      return false;
    }
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ended_by_terminate_pid(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool ended_by_stop(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL);
}

std::uint32_t dead_pid() {
  ChildProcess child;
  child.kill_and_reap();
  return child.pid();
}

namespace {

// Starts `argv` with standard input read from `in` (or the descriptor `in_fd`, when not -1) and
// output and errors written to `out` (or the descriptor `out_fd`, when not -1) and `err`; 0 when
// it cannot start (a test failure).
pid_t spawn_with_files(const std::vector<std::string>& argv, const char* in, const fs::path& out,
                       const fs::path& err, int out_fd = -1, int in_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return 0;
  }
  return pid;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input) {
  CommandResult result;
  TempDir io;
  const fs::path in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
  write_file(in, input);
  const pid_t pid = spawn_with_files(argv, in.c_str(), out, err);
  if (pid == 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file_or_empty(out);
  result.err = read_file_or_empty(err);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, OutputTo output,
                                     InputFrom input) {
  const fs::path out = io_.path() / "out", err = io_.path() / "err";
  // Both ends close on exec: the program gets its end as its standard output (input) alone, and
  // no other child keeps the pipe open.
  int pipe_fds[2] = {-1, -1};
  if (output != OutputTo::File && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  output_ = pipe_fds[0];
  if (output == OutputTo::ClosedPipe) close_output();
  int in_fds[2] = {-1, -1};
  if (input == InputFrom::Pipe && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  input_ = in_fds[1];
  const pid_t pid = spawn_with_files(argv, "/dev/null", out, err, pipe_fds[1], in_fds[0]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (in_fds[0] >= 0) ::close(in_fds[0]);
  if (pid == 0) {
    exit_code_ = -1;
    return;
  }
  pid_ = static_cast<std::uint32_t>(pid);
}

BackgroundProcess::~BackgroundProcess() {
  if (!exit_code_) kill();
  close_output();
  close_input();
}

bool BackgroundProcess::write_input(std::string_view bytes) {
  while (input_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(input_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return input_ >= 0;
}

void BackgroundProcess::close_input() {
  if (input_ >= 0) ::close(static_cast<int>(input_));
  input_ = -1;
}

std::string BackgroundProcess::read_output(std::chrono::milliseconds limit) {
  if (output_ < 0) return {};
  pollfd p{static_cast<int>(output_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buffer[65536];
  const ssize_t n = ::read(static_cast<int>(output_), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void BackgroundProcess::close_output() {
  if (output_ >= 0) ::close(static_cast<int>(output_));
  output_ = -1;
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_code_) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (done < 0 && errno != EINTR) {
      exit_code_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return exit_code_;
}

void BackgroundProcess::kill() {
  if (exit_code_) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = -1;
}

std::intptr_t listen_on_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool socket_readable(std::intptr_t socket, int wait_ms) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, wait_ms) != 0;
}

std::intptr_t accept_connection(std::intptr_t listener) {
  return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

std::string read_socket_to_end(std::intptr_t socket) {
  std::string data;
  char buffer[4096];
  for (ssize_t n; (n = ::read(static_cast<int>(socket), buffer, sizeof buffer)) > 0;) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void close_socket(std::intptr_t socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

fs::path name_not_unicode(std::string_view before, std::string_view after) {
  return fs::path(std::string(before) + "\xFF" + std::string(after));
}

char path_list_separator() {
  return ':';
}

bool rename_over_keeps_file_readable() {
  return true;
}

}  // namespace kiv::testing
