// Processes on Windows: handles opened by pid, and the process table's snapshot.

#include "common/system_win32.h"

// Need windows.h first.
#include <tlhelp32.h>

#include "common/process.h"

namespace kiv {
namespace {

constexpr DWORD kTerminate = 0x0001;

}  // namespace

bool is_pid_alive(std::uint32_t pid) {
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, pid));
  if (!process.valid()) return false;
  // A process that has ended can still be opened while someone holds a handle to it.
  DWORD exit_code = 0;
  return ::GetExitCodeProcess(process.get(), &exit_code) && exit_code == STILL_ACTIVE;
}

void terminate_pid(std::uint32_t pid) {
  const Handle process(::OpenProcess(kTerminate, FALSE, pid));
  if (process.valid()) ::TerminateProcess(process.get(), kTerminatedExitCode);
}

std::optional<fs::file_time_type> process_start_time(std::uint32_t pid) {
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // 100-nanosecond intervals since 1601-01-01 UTC, which is 11644473600 s before the UNIX epoch.
  const std::uint64_t intervals =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const std::chrono::duration<std::int64_t, std::ratio<1, 10000000>> since_1601(
      static_cast<std::int64_t>(intervals));
  const std::chrono::sys_time<std::chrono::nanoseconds> started(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_1601 -
                                                           std::chrono::seconds(11644473600)));
  return std::chrono::time_point_cast<fs::file_time_type::duration>(
      std::chrono::file_clock::from_sys(started));
}

std::optional<std::string> process_identity(std::uint32_t pid) {
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  // A process that has ended can still be opened while a handle to it is held somewhere: it has
  // an exit code then, and no identity of a running process.
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code) || exit_code != STILL_ACTIVE) {
    return std::nullopt;
  }
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // The creation time is taken once, when the process starts: a later change of the clock does
  // not alter it, and no two processes with one pid share it.
  const std::uint64_t intervals =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(intervals);
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::optional<std::uint32_t> parent_pid() {
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      if (entry.th32ParentProcessID == 0) return std::nullopt;
      return static_cast<std::uint32_t>(entry.th32ParentProcessID);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> current_executable() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return std::nullopt;
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name);
    }
    name.resize(name.size() * 2);
  }
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID != pid) continue;
    return ProcessEntry{.parent = static_cast<std::uint32_t>(entry.th32ParentProcessID),
                        .name = to_utf8(entry.szExeFile)};
  }
  return std::nullopt;
}

void raise_open_file_limit() {}

void release_free_memory() {}

}  // namespace kiv
