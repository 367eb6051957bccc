// Processes on Linux: signals by pid, and what /proc tells of a process.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "common/process.h"
#include "common/system_linux.h"
#include "common/text.h"

namespace kiv {
namespace {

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

// This boot's id: pids and start ticks begin anew at each boot. No process outlives the boot it
// started in, so it is read once (a send checks its receiver's identity twice).
const std::string& boot_id() {
  static const std::string id = [] {
    std::string read = read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!read.empty() && read.back() == '\n') read.pop_back();
    return read;
  }();
  return id;
}

}  // namespace

bool is_pid_alive(std::uint32_t pid) {
  if (!representable_pid(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // kill() reaches a zombie too. Without /proc the signal alone decides.
  const auto stat = read_proc_stat(pid);
  return !stat || !has_ended(*stat);
}

void terminate_pid(std::uint32_t pid) {
  if (representable_pid(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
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

std::optional<std::uint32_t> parent_pid() {
  // An orphan is adopted by init (pid 1), which never ends: recording it would keep a perch
  // online for ever.
  const pid_t parent = ::getppid();
  if (parent <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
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

}  // namespace kiv
