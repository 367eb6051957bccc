// POSIX backend of the platform module.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/cancel_signal.h"
#include "common/child_run.h"
#include "common/detached_start.h"
#include "common/directory_lock.h"
#include "common/directory_watch.h"
#include "common/environment.h"
#include "common/fatal.h"
#include "common/file_system.h"
#include "common/platform_sockaddr.h"
#include "common/process.h"
#include "common/signals.h"
#include "common/standard_streams.h"
#include "common/tcp.h"
#include "common/text.h"

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kiv {
namespace {

std::string posix_error(const std::string& context, int error) {
  return context + ": " + std::strerror(error);
}

// pid_t is signed: 0 means the caller's process group and -1 every process the caller may
// signal, so only ids in 1..max(pid_t) may ever reach kill().
bool representable_pid(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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

// A small file whole, read to its end (a file of /proc gives its size as 0).
std::optional<std::string> read_proc_file(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Of /proc/PID/stat: field 3, the state, and field 22, the start in clock ticks after boot
// (Linux's boot-time clock, which no change of the wall clock moves).
struct ProcStat {
  char state = '?';
  unsigned long long start_ticks = 0;
};

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  if (!representable_pid(pid)) return std::nullopt;
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name (field 2) is in parentheses and may hold anything, ")" and blanks included;
  // the fields after the last ")" start with field 3.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // Fields from 3 on are separated by blanks.
  std::string_view rest = std::string_view(stat).substr(name_end + 1);
  std::string_view field;
  ProcStat parsed;
  for (int number = 3; number <= 22; ++number) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
    if (number == 3 && field.size() == 1) parsed.state = field[0];
  }
  const auto ticks = parse_decimal(field);
  if (!ticks) return std::nullopt;
  parsed.start_ticks = *ticks;
  return parsed;
}

// A zombie (Z: ended, not yet reaped by its parent, which a container without an init may never
// do) or a process being torn down (X) runs no more: it holds no claim and answers nothing.
bool has_ended(const ProcStat& stat) {
  return stat.state == 'Z' || stat.state == 'X';
}

// The start of a process that still runs; none once it has ended, reaped or not.
std::optional<unsigned long long> start_ticks(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat || has_ended(*stat)) return std::nullopt;
  return stat->start_ticks;
}

// This boot's id: pids and start ticks begin anew at each boot.
std::string boot_id() {
  std::string id = read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

}  // namespace

EnvVar read_env(const char* name) {
  EnvVar var;
  const char* value = std::getenv(name);
  if (value == nullptr) return var;
  var.present = true;
  if (is_valid_utf8(value)) var.text = value;
  var.lossy_text = lossy_utf8(value);
  return var;
}

std::filesystem::path os_default_qor_home() {
  // POSIX paths are bytes, so these are used as they stand.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "qor";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "qor";
  }
  fatal("XDG_DATA_HOME or HOME must be set");
}

bool is_pid_alive(std::uint32_t pid) {
  if (!representable_pid(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // kill() reaches a zombie too. Without /proc the signal alone decides.
  const auto stat = read_proc_stat(pid);
  return !stat || !has_ended(*stat);
}

void terminate_pid(std::uint32_t pid) {
  if (representable_pid(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void ask_to_leave(std::uint32_t pid) {
  if (representable_pid(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::filesystem::file_time_type> process_start_time(std::uint32_t pid) {
  const auto parsed_ticks = start_ticks(pid);
  if (!parsed_ticks) return std::nullopt;
  const unsigned long long ticks = *parsed_ticks;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;

  // Boot time on the wall clock, to the nanosecond (the "btime" of /proc/stat is whole seconds).
  timespec wall{}, since_boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &wall) != 0) {
    return std::nullopt;
  }
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto tps = static_cast<unsigned long long>(ticks_per_second);
  const nanoseconds started_after_boot =
      seconds(static_cast<long long>(ticks / tps)) +
      nanoseconds(static_cast<long long>((ticks % tps) * 1000000000ULL / tps));
  const nanoseconds boot = seconds(wall.tv_sec) + nanoseconds(wall.tv_nsec) -
                           seconds(since_boot.tv_sec) - nanoseconds(since_boot.tv_nsec);
  const std::chrono::sys_time<nanoseconds> started(boot + started_after_boot);
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
      std::chrono::file_clock::from_sys(started));
}

std::optional<std::string> process_identity(std::uint32_t pid) {
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  return boot_id() + ":" + std::to_string(*ticks);
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fatal("Cannot read the system's random source", std::strerror(errno));
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::optional<std::uint32_t> parent_pid() {
  // An orphan is adopted by init (pid 1), which never ends: recording it would keep a perch
  // online for ever.
  const pid_t parent = ::getppid();
  if (parent <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit) {
  ChildRun run;
  if (argv.empty()) return run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

  // The child leads its own process group, so a run past its limit can end whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) return run;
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

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  if (!representable_pid(pid)) return std::nullopt;
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // "pid (name) state ppid ...": the name may hold anything, ")" included.
  const auto name_start = stat.find('(');
  const auto name_end = stat.rfind(')');
  if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start) {
    return std::nullopt;
  }
  ProcessEntry entry;
  entry.name = stat.substr(name_start + 1, name_end - name_start - 1);
  std::string_view rest = std::string_view(stat).substr(name_end + 1);
  std::string_view field;
  for (int number = 3; number <= 4; ++number) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
  }
  const auto parent = parse_decimal(field);
  if (!parent || *parent > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  entry.parent = static_cast<std::uint32_t>(*parent);
  return entry;
}

Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& log) {
  if (argv.empty()) return unexpected(std::string("no program to start"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  // Descriptors this process inherited without close-on-exec (a pipe of whoever started it)
  // must not stay open in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A session of its own: the terminal's and the starter's signals to their group miss it. The
  // signals a starter may have ignored are the default again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t held_mask, default_signals;
  sigemptyset(&held_mask);
  sigemptyset(&default_signals);
  for (int number : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    sigaddset(&default_signals, number);
  // Held from the start: a signal in the child's first moments waits until it can leave in order.
  for (int number : termination_signals()) sigaddset(&held_mask, number);
  posix_spawnattr_setsigmask(&attr, &held_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) return unexpected(posix_error("start " + argv[0], spawn_error));
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::string> host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return lossy_utf8(buffer);
}

void prepare_standard_streams() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return StreamWrite::Failed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that another process shares and made non-blocking: wait as a blocking one
      // would. A reader that goes meanwhile shows as an error, and the write then says EPIPE.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return StreamWrite::Failed;
      continue;
    }
    // A pipe or socket whose reader has closed it.
    return errno == EPIPE || errno == ECONNRESET ? StreamWrite::Gone : StreamWrite::Failed;
  }
  return StreamWrite::Written;
}

Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that another process shares and made non-blocking: wait as a blocking one
      // would.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return unexpected(posix_error("cannot read standard input", errno));
      continue;
    }
    return unexpected(posix_error("cannot read standard input", errno));
  }
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool is_ip_address(const std::string& ip, bool v6) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buffer) == 1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// flock() rather than fcntl(): a flock lock belongs to this open directory, while this process
// would lose an fcntl lock whenever it closed any other descriptor of the directory (a listing).
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(
    const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(dir), errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return unexpected(posix_error("flock " + path_text(dir), errno));
  }
  return std::optional<DirectoryLock>(DirectoryLock(fd.release()));
}

std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit) {
  sockaddr_storage storage;
  const auto length = fill_sockaddr<socklen_t>(address, storage);
  if (length == 0) return std::nullopt;
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  TcpConnection connection(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      break;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return connection;
}

Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes) {
  const int fd = static_cast<int>(connection.handle());
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(posix_error("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool tcp_shutdown_send(TcpConnection& connection) {
  return ::shutdown(static_cast<int>(connection.handle()), SHUT_WR) == 0;
}

TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within) {
  const int fd = static_cast<int>(connection.handle());
  pollfd p{fd, POLLIN, 0};
  const int n =
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(within).count()));
  if (n < 0 && errno == EINTR) return TcpRead::Data;
  if (n <= 0) return TcpRead::Failed;
  char buffer[256];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got == 0) return TcpRead::Closed;
  if (got < 0 && errno != EINTR && errno != EAGAIN) return TcpRead::Failed;
  return TcpRead::Data;
}

namespace {

// What the kernel's socket diagnostics tell of one socket.
struct DiagSocket {
  std::uint8_t state = 0;   // TCP_LISTEN (10) for a listening socket
  std::uint32_t uid = 0;    // its owner
  std::uint32_t inode = 0;  // 0 once no process holds it
};

// The kernel's socket diagnostics answer an exact lookup by the socket's two ends with the one
// socket, its state and its owner's uid: no walk through every socket of the machine, as a read
// of /proc/net/tcp would be. None when the system does not tell; a value holding none when it
// says that no socket has those ends.
std::optional<std::optional<DiagSocket>> diag_lookup(const SocketAddress& local,
                                                     const SocketAddress& remote) {
  if (local.v6 != remote.v6) return std::nullopt;
  const int family = local.v6 ? AF_INET6 : AF_INET;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::inet_pton(family, local.ip.c_str(), id.idiag_src) != 1 ||
      ::inet_pton(family, remote.ip.c_str(), id.idiag_dst) != 1) {
    return std::nullopt;
  }

  const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request)) return std::nullopt;
  // The kernel answers while it takes the request, so the answer waits already: never block.
  alignas(nlmsghdr) char answer[8192];
  do {
    n = ::recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // One message: the socket, or an error (ENOENT when no socket has those ends).
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::nullopt;
  if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
      static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
    return std::optional<DiagSocket>();
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return std::optional<DiagSocket>(
      DiagSocket{found->idiag_state, found->idiag_uid, found->idiag_inode});
}

// Whether one of the process's descriptors is the socket of that inode; false also when its
// descriptors cannot be looked at (it is gone, or not this user's).
bool process_holds_socket(std::uint32_t pid, std::uint32_t inode) {
  if (!representable_pid(pid)) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (const dirent* entry = ::readdir(listing)) {
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(listing);
  return held;
}

constexpr std::uint8_t kTcpListen = 10;

}  // namespace

SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  const auto looked_up = diag_lookup(local, remote);
  if (!looked_up || !*looked_up) return SocketOwner::Unknown;
  const DiagSocket& found = **looked_up;
  // No inode: no process holds the socket any more. Once it only waits out its end the kernel
  // reports uid 0 for it, which would pass for root's.
  if (found.inode == 0) return SocketOwner::Closed;
  return found.uid == ::geteuid() ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid) {
  const auto looked_up =
      diag_lookup(address, SocketAddress{address.v6 ? "::" : "0.0.0.0", 0, address.v6});
  if (!looked_up) return ListenerHolder::Unknown;
  if (!*looked_up) return ListenerHolder::Other;  // nothing listens there
  const DiagSocket& found = **looked_up;
  if (found.state != kTcpListen || found.inode == 0 || found.uid != ::geteuid()) {
    return ListenerHolder::Other;
  }
  return process_holds_socket(pid, found.inode) ? ListenerHolder::Confirmed : ListenerHolder::Other;
}

Result<void, std::string> write_new_file(const std::filesystem::path& path,
                                         std::string_view content, FileSync sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(path), errno));
  const auto fail = [&](const char* call) -> Result<void, std::string> {
    const int error = errno;
    fd.reset();
    ::unlink(path.c_str());
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string&&.
    std::string context = call;
    context += ' ';
    context += path_text(path);
    return unexpected(posix_error(context, error));
  };
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync == FileSync::Durable && ::fsync(fd.get()) != 0) return fail("fsync");
  if (::close(fd.release()) != 0) return fail("close");
  return {};
}

Result<void, std::string> rename_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return unexpected(posix_error("rename " + path_text(from), errno));
  }
  return {};
}

Result<void, std::string> claim_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  // A rename acts on names: once one claimer has moved the name away, every other finds none.
  return rename_replacing(from, to);
}

Result<void, std::string> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(dir), errno));
  if (::fsync(fd.get()) != 0) return unexpected(posix_error("fsync " + path_text(dir), errno));
  return {};
}

namespace {

// The colon-separated fields of each line of an account file ("/etc/passwd", "/etc/group").
std::vector<std::vector<std::string_view>> account_lines(const std::string& text) {
  std::vector<std::vector<std::string_view>> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string_view> fields;
    for (std::string_view field = line;;) {
      const auto colon = field.find(':');
      fields.push_back(field.substr(0, colon));
      if (colon == std::string_view::npos) break;
      field.remove_prefix(colon + 1);
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

// Whether the group `gid` holds `user` and nobody else, as the primary group of an account or
// as a listed member. Read from the account files themselves: kiv is linked statically, where
// the name service's other sources cannot be asked; a group found in neither file is no private
// group. This runs only for an entry that its group may write, which kiv never makes itself.
bool group_holds_only(gid_t gid, uid_t user) {
  const auto passwd = read_proc_file("/etc/passwd");
  const auto groups = read_proc_file("/etc/group");
  if (!passwd || !groups) return false;
  const std::string gid_text = std::to_string(gid), uid_text = std::to_string(user);
  std::optional<std::string_view> own_name;
  bool holds_user = false;
  for (const auto& account : account_lines(*passwd)) {
    if (account.size() < 4) continue;
    if (account[2] == uid_text) own_name = account[0];
    if (account[3] != gid_text) continue;
    if (account[2] != uid_text) return false;
    holds_user = true;
  }
  bool group_found = false;
  for (const auto& group : account_lines(*groups)) {
    if (group.size() < 4 || group[2] != gid_text) continue;
    group_found = true;
    std::string_view members = group[3];
    while (!members.empty()) {
      const std::string_view member = members.substr(0, members.find(','));
      members.remove_prefix(std::min(members.size(), member.size() + 1));
      if (member.empty()) continue;
      if (!own_name || member != *own_name) return false;
      holds_user = true;
    }
  }
  return group_found && holds_user;
}

}  // namespace

EntryOwner entry_owner(const std::filesystem::path& path) {
  EntryOwner found;
  found.user = static_cast<std::uint32_t>(::geteuid());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return found;
  found.owner = static_cast<std::uint32_t>(st.st_uid);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    found.trust = EntryTrust::OtherOwner;
  } else if ((st.st_mode & S_IWOTH) != 0) {
    found.trust = EntryTrust::OthersWritable;
  } else if ((st.st_mode & S_IWGRP) != 0 && !group_holds_only(st.st_gid, ::geteuid())) {
    found.trust = EntryTrust::GroupWritable;
  } else {
    found.trust = EntryTrust::Trusted;
  }
  return found;
}

// The umask the process started with, kept while restrict_new_files_to_owner's is in force.
mode_t g_users_umask = 022;

void restrict_new_files_to_owner() {
  g_users_umask = ::umask(077);
}

void give_new_files_the_users_modes() {
  ::umask(g_users_umask);
}

OsErrorKind os_error_kind(int os_error) {
  switch (os_error) {
    case ENOSPC:
      return OsErrorKind::DiskFull;
    case EDQUOT:
      return OsErrorKind::QuotaExceeded;
    case EACCES:
    case EPERM:
      return OsErrorKind::PermissionDenied;
    default:
      return OsErrorKind::Other;
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void release_free_memory() {
  // Also returns the free pages in the middle of each arena, not only at its top.
  (void)::malloc_trim(0);
}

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

void let_termination_signals_through() {
  const sigset_t set = termination_set();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void on_console_close(std::function<void()>) {}

void on_leave_request(std::function<void()>) {}

// ---- Waiting --------------------------------------------------------------------------------

namespace {

// How often a wait without a descriptor to wait on looks at the cancel signal's flag.
constexpr std::chrono::milliseconds kCancelLook{50};

int poll_timeout(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

CancelSignal::CancelSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

CancelSignal::CancelSignal(CancelSignal&& other) noexcept
    : raised_(other.raised_.load()), handle_(other.handle_) {
  other.handle_ = -1;
}

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    raised_.store(other.raised_.load());
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void CancelSignal::raise() {
  raised_.store(true);
  if (handle_ < 0) return;
  // The counter is never read, so the descriptor stays readable: every wait, now or later, ends.
  const std::uint64_t one = 1;
  while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool wait_for_cancel(const CancelSignal* cancel, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (cancel != nullptr && cancel->raised()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (cancel == nullptr || cancel->handle() < 0) {
      const auto step = cancel == nullptr ? left : std::min(left, kCancelLook);
      ::poll(nullptr, 0, poll_timeout(step));
      continue;
    }
    pollfd fd{static_cast<int>(cancel->handle()), POLLIN, 0};
    ::poll(&fd, 1, poll_timeout(left));
  }
}

// ---- Watching directories -------------------------------------------------------------------

struct DirectoryWatchState {
  struct Watched {
    int descriptor = -1;
    std::string prefix;  // "" for the directory, "<subdirectory>/" for a subdirectory
  };
  Fd inotify;
  std::vector<Watched> watched;
  bool lost = false;
};

namespace {

// Closing an inotify instance that still has watches, or whose watches the kernel has not yet
// let go of, waits for the kernel to free its notification marks: a grace period that took up
// to 24 ms here, paid by whoever waits for the closing program (a waiting inbox, a ring). So the
// watches are removed at once, which only hands their marks to the kernel to free in the
// background, and the instance is closed when the next watch ends, or by the process's exit, by
// which time its marks are gone and closing it costs nothing.
void let_go(DirectoryWatchState& state) {
  if (state.inotify.get() < 0) return;
  for (const auto& w : state.watched) (void)::inotify_rm_watch(state.inotify.get(), w.descriptor);
  static std::mutex mutex;
  static Fd parked;
  const std::lock_guard lock(mutex);
  parked.reset(state.inotify.release());
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<DirectoryWatchState> state)
    : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    if (state_) let_go(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
DirectoryWatch::~DirectoryWatch() {
  if (state_) let_go(*state_);
}

namespace {

// What each watch reports: entries made, written, closed after writing, touched and removed,
// and the end of the directory itself. Opening and reading are left out: readers of the spool
// would otherwise wake themselves.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes made elsewhere (another machine, or Windows under WSL's 9p) no
// local inotify watch reports.
bool is_network_file_system(const std::filesystem::path& dir) {
  struct statfs info;
  if (::statfs(dir.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9p
    case 0x5346414F:  // AFS
      return true;
    default:
      return false;
  }
}

// Reads what the watch holds now into `wake`, without waiting.
void read_watch_events(DirectoryWatchState& state, WatchWake& wake) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(state.inotify.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) state.lost = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string_view raw_name(event.len > 0 ? buffer + at + sizeof event : "");
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        wake.changes.push_back({"", EntryChange::Written});
        continue;
      }
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        state.lost = true;
        continue;
      }
      const int descriptor = event.wd;
      const auto watched = std::find_if(state.watched.begin(), state.watched.end(),
                                        [&](const auto& w) { return w.descriptor == descriptor; });
      if (watched == state.watched.end() || raw_name.empty()) continue;
      WatchedChange change{watched->prefix + lossy_utf8(raw_name), EntryChange::Written};
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        change.change = EntryChange::Made;
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        change.change = EntryChange::Removed;
      } else if (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        change.change = EntryChange::Closed;
      }
      wake.changes.push_back(std::move(change));
    }
  }
}

}  // namespace

std::optional<DirectoryWatch> watch_directory(const std::filesystem::path& dir,
                                              const std::vector<std::string>& subdirectories) {
  if (is_network_file_system(dir)) return std::nullopt;
  auto state = std::make_unique<DirectoryWatchState>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify.get() < 0) return std::nullopt;
  const int own = ::inotify_add_watch(state->inotify.get(), dir.c_str(), kWatchMask);
  if (own < 0) return std::nullopt;
  state->watched.push_back({own, ""});
  for (const std::string& name : subdirectories) {
    const int sub =
        ::inotify_add_watch(state->inotify.get(), (dir / utf8_path(name)).c_str(), kWatchMask);
    // A subdirectory that is not there (yet) is seen being made in the directory.
    if (sub < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    if (sub < 0) return std::nullopt;
    state->watched.push_back({sub, name + "/"});
  }
  return DirectoryWatch(std::move(state));
}

bool watch_reports_subdirectories_surely() {
  return true;
}

WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  DirectoryWatchState& state = watch.state();
  const auto deadline = Clock::now() + limit;
  WatchWake wake;
  for (;;) {
    if (!state.lost) read_watch_events(state, wake);
    if (state.lost) {
      wake.end = WatchEnd::Lost;
      return wake;
    }
    if (!wake.changes.empty()) {
      wake.end = WatchEnd::Changed;
      return wake;
    }
    if (cancel != nullptr && cancel->raised()) {
      wake.end = WatchEnd::Cancelled;
      return wake;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      wake.end = WatchEnd::TimedOut;
      return wake;
    }
    pollfd fds[2] = {{state.inotify.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel != nullptr && cancel->handle() >= 0) {
      fds[1].fd = static_cast<int>(cancel->handle());
      count = 2;
    } else if (cancel != nullptr) {
      left = std::min(left, kCancelLook);
    }
    ::poll(fds, count, poll_timeout(left));
  }
}

}  // namespace kiv
