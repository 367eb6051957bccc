#pragma once
// Processes by pid: whether one is alive, ending it, telling one run of a pid from another,
// what the process table says of it; and this process's own pid, parent, program file and
// resources.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

// True exactly when the calling user may query (Windows) or signal (Linux) the process and it
// has not ended: a zombie (Linux, ended but not reaped) and a process that has exited while a
// handle keeps it open (Windows) are not alive. Ids that the OS cannot represent (0, or above
// the largest pid) are never alive.
bool is_pid_alive(std::uint32_t pid);

// Ends the process at once if the caller may; otherwise does nothing. Does not wait.
// Ids that the OS cannot represent are ignored.
void terminate_pid(std::uint32_t pid);

// When the process started, on the clock of file modification times; none when the OS does not
// tell (no such process, no access, no /proc).
std::optional<std::filesystem::file_time_type> process_start_time(std::uint32_t pid);

// What tells this run of process `pid` apart from every other process that had or will have the
// same pid, and that no change of the wall clock alters (the start in the OS's own units, with
// the boot's id where the OS numbers starts per boot). None when the process is gone or the OS
// does not tell. Compare identities only for equality.
std::optional<std::string> process_identity(std::uint32_t pid);

// Whether the process `pid` with that identity still runs: an empty identity (the OS did not
// tell when it was taken) leaves the pid alone to decide; otherwise the identity must read the
// same now (a process that has ended has none, even while a handle keeps it open on Windows).
bool is_process_running_as(std::uint32_t pid, const std::string& identity);

// The two operations above for a pid read from a file (a perch's record, a wrapper pid file).
// Once its process is gone the system may give the pid to any other process, and one that started
// after `record` was last written cannot be the process the record means: it counts as not alive
// and is never terminated. When either time cannot be read, the pid alone decides. Read the pid
// before calling: a rewrite in between only makes the record newer, never wrongly older.
bool is_recorded_pid_alive(std::uint32_t pid, const std::filesystem::path& record);
void terminate_recorded_pid(std::uint32_t pid, const std::filesystem::path& record);

std::uint32_t current_pid();

// The process that started this one; none when it cannot be found, or when this process was
// orphaned and adopted by init (Linux).
std::optional<std::uint32_t> parent_pid();

// The program file of this process as an absolute path; none when the OS does not tell.
std::optional<std::filesystem::path> current_executable();

// A process as the OS's process table shows it.
struct ProcessEntry {
  std::uint32_t parent = 0;  // the process that started it; 0 when none is known
  // The program's name as the OS keeps it: on Linux the command name (at most 15 bytes, the file
  // name of what was run), on Windows the executable's file name ("bash.exe").
  std::string name;
};

// None when there is no such process, or the OS does not tell. The parent is as the OS recorded
// it at the start: that process may have ended since, and its pid been given to another.
std::optional<ProcessEntry> process_entry(std::uint32_t pid);

// Raises this process's limit of open files to the most it may have (Linux), so a listener can
// hold many connections at once. Does nothing where there is no such limit.
void raise_open_file_limit();

// Hands memory this process freed back to the OS. The C library keeps freed blocks for reuse, so
// a burst of large buffers would otherwise stay counted against the process after it ended. Does
// nothing on Windows, whose heap gives back large blocks when they are freed.
void release_free_memory();

}  // namespace kiv
