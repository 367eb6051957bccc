#pragma once
// The one place that talks to the operating system: environment, process liveness and
// termination, child processes with a time limit, TCP connections with a time limit, the host
// name. One backend per OS (platform_posix.cc, platform_win32.cc); this header is OS-neutral.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// ---- Environment ----------------------------------------------------------------------------

struct EnvVar {
  bool present = false;             // the environment holds the name
  std::optional<std::string> text;  // its value as UTF-8; none when absent or not valid Unicode
  // Its value as UTF-8 with whatever is not valid Unicode (invalid bytes on POSIX, unpaired
  // surrogates on Windows) replaced by U+FFFD; empty when absent.
  std::string lossy_text;
};

EnvVar read_env(const char* name);

// The qor home when QOR_HOME is unusable, by this OS's rules. Raises FatalError when no home
// can be determined.
std::filesystem::path os_default_qor_home();

// ---- Processes ------------------------------------------------------------------------------

// True exactly when the calling user may query (Windows) or signal (POSIX) the process and it
// has not ended: a zombie (POSIX, ended but not reaped) and a process that has exited while a
// handle keeps it open (Windows) are not alive. Ids that the OS cannot represent (0, or above
// the largest pid) are never alive.
bool is_pid_alive(std::uint32_t pid);

// Ends the process at once if the caller may; otherwise does nothing. Does not wait.
// Ids that the OS cannot represent are ignored.
void terminate_pid(std::uint32_t pid);

// Asks the process to leave in order, if the caller may: the termination signal (SIGTERM) on
// POSIX; on Windows, which has no such signal, the leave event of that process (on_leave_request),
// which only a process that waits for one has. Does not wait. Ids that the OS cannot represent
// are ignored.
void ask_to_leave(std::uint32_t pid);

// Runs `handler` on a thread of its own when another process asks this one to leave with
// ask_to_leave. Windows: the named event "Local\kiv-leave-<pid>" of this process, made here and
// waited for until the next call. Nothing on POSIX, where the request is the termination signal,
// which the caller watches as it watches every termination signal. A later call replaces the
// handler; none stops the waiting.
void on_leave_request(std::function<void()> handler);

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

// Fills `out` with bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows). Raises FatalError when the source fails, which it does not in
// practice.
void random_bytes(unsigned char* out, std::size_t size);

// The process that started this one; none when it cannot be found, or when this process was
// orphaned and adopted by init (POSIX).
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

// Starts argv[0] (a path, not looked up) with the rest as its arguments, detached from this
// process, and returns its pid at once: it leads a session of its own (POSIX) or runs in a
// process group of its own and outside this process's job where the job lets it go (Windows),
// without a console; its standard input and output are the null device, and its standard error
// is appended to `log` (created when missing). No other handle or descriptor passes to it, so
// whoever waits for this process's output does not wait for the child. On POSIX its termination
// signals start held (hold_termination_signals), with their default actions: the program lets
// them through once it can act on them. This process never waits
// for it: on POSIX it is reaped once this process has ended. The error when it cannot be started.
Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& log);

// One run of a child process, started by bare name from the executable search path, with
// standard input from the null device and standard output and error on pipes read together.
struct ChildRun {
  bool started = false;    // false: the program could not be started (nothing else is set)
  bool timed_out = false;  // the limit passed and the child (and its process group) was ended
  int exit_code = -1;      // exit status; -1 when it ended by a signal
  std::string out;         // raw bytes of standard output
  std::string err;         // raw bytes of standard error
  std::optional<std::string> io_error;  // reading the pipes or waiting failed
};

// Runs argv[0] with the rest as its arguments and returns when the child has exited. When
// `limit` passes first, the child and its process group are ended (never a process it did not
// start: the child is reaped only after that). `limit` of none means no limit.
ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit);

// The machine's name as the kernel reports it, or none.
std::optional<std::string> host_name();

// COMPUTERNAME when set to non-empty valid text (unchanged, not trimmed), else the host name
// (trimmed), else "unknown". Never empty.
std::string machine_name();

// Sets up the standard streams of a command-line program: bytes pass unchanged (Windows would
// otherwise write "\n" as "\r\n", breaking the JSON output's exact form) and a console shows
// UTF-8. Nothing to do on POSIX.
void prepare_standard_streams();

// The program's arguments (argv[0] first) as UTF-8. Windows takes them from the wide command
// line, since the narrow argv passes through the ANSI code page and loses what it cannot hold.
std::vector<std::string> program_arguments(int argc, char** argv);

// Whether standard output is a terminal (for colour in output meant for a person).
bool stdout_is_terminal();

enum class StandardStream { Output, Error };

// What a write to a standard stream came to: Written whole; Failed (an error that may pass, or
// a stream that takes no writes: the bytes are lost); Gone (its reader has closed it for good, a
// broken pipe: nothing written to it will ever be read).
enum class StreamWrite { Written, Failed, Gone };

// Writes all of `bytes` straight to the stream's descriptor (handle), past the buffers of the C
// and C++ run-times, waiting for as long as the reader makes it wait (a full pipe, a terminal on
// hold). Call it from one thread per stream.
StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes);

// Reads what standard input has, up to `size` bytes into `buffer`, straight from its descriptor
// (handle), past the run-time's buffers and with no translation of line ends (binary on
// Windows), waiting until something comes: the number of bytes read, 0 at the end of the input
// (also a pipe whose writer has closed it), or the OS error's description. Call it from one
// thread.
Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size);

// Makes a write to a pipe whose reader is gone fail (Gone above) instead of ending the process:
// SIGPIPE is ignored from then on (POSIX). Nothing to do on Windows, which has no such signal.
void ignore_broken_pipes();

// An exclusive lock on a directory that one process at a time holds, until the holder lets go
// (goes out of scope) or ends, however it ends: the OS lets go of it then. Locks are advisory:
// only those who ask for one are kept out. Move-only.
class DirectoryLock {
 public:
  explicit DirectoryLock(std::intptr_t handle) : handle_(handle) {}
  DirectoryLock(DirectoryLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  std::intptr_t handle_;
};

// Takes the lock of `dir`, which must exist, without waiting: none while another process holds
// it, or when it cannot be taken at all (the error).
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(
    const std::filesystem::path& dir);

// ---- TCP ------------------------------------------------------------------------------------

// An IP socket address: dotted IPv4 with ":port", or an IPv6 address in brackets with ":port".
// Host names are not resolved.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Whether `ip` is an IPv6 (v6) or dotted IPv4 address in the system's own reading.
bool is_ip_address(const std::string& ip, bool v6);

// An open TCP connection; closed when it goes out of scope. Move-only.
class TcpConnection {
 public:
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
  TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_;
};

// Connects within `limit`; none when refused, unreachable or not made in time.
std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit);

// Writes all bytes, completing partial writes. Returns the OS error's description on failure.
Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes);

// Ends the sending side of the connection, then waits up to `limit` for the peer to close it in
// order (bytes the peer sends meanwhile are read and ignored). True when it did; false when the
// peer reset the connection, an error occurred or the time passed. A receiver of frames closes
// in order only once the message is stored, and resets the connection in every other case (also
// when it dies), so true means the message is in its keeping.
bool tcp_await_orderly_close(TcpConnection& connection, std::chrono::milliseconds limit);

// The two steps of tcp_await_orderly_close that differ by OS. Ends the sending side; false on
// an error.
bool tcp_shutdown_send(TcpConnection& connection);
// What one wait-and-read found: Data (bytes read and dropped, or the wait was interrupted: wait
// on), Closed (the peer's orderly end), Failed (a reset, an error, or nothing within the time).
enum class TcpRead { Data, Closed, Failed };
TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within);

// Who made a TCP socket of this machine.
enum class SocketOwner {
  ThisUser,   // a process of the user this process runs as
  OtherUser,  // a process of another user
  Closed,     // its process has closed it (it waits out its end): no process owns it now
  Unknown,    // no socket has those ends, or the system does not tell this process its owner
};

// The owner of the TCP socket on this machine whose own end is `local` and whose other end is
// `remote`, found by that exact pair; a listening socket has 0.0.0.0:0 (or [::]:0) as `remote`.
// For a connection this process accepted, the peer's socket has the peer's address as its own
// end and the accepted socket's address as its other. Both ends are of one family.
SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote);

// Who holds the TCP socket that listens at `address` on this machine, asked of a process.
enum class ListenerHolder {
  Confirmed,  // the process holds it, and runs as the user this process runs as
  Other,      // nothing listens there, or another process holds it, or another user's
  Unknown,    // the system does not tell this process who holds it
};

// Whether the process `pid` holds the socket listening at `address`. Linux finds the socket's
// owner and inode through the kernel's socket diagnostics and that inode among the process's
// descriptors; Windows takes the owning process from the TCP table and compares its user's SID
// with this process's.
ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid);

// ---- Files --------------------------------------------------------------------------------

// From now on, what this process (and a child it starts) creates is readable and writable by
// its user alone, whatever the mode it asks for: the umask 077 on POSIX. Entries that exist are
// not changed. Nothing on Windows, where a new entry takes the access list of its directory.
void restrict_new_files_to_owner();
// Undoes restrict_new_files_to_owner for what this process creates from now on, for a command
// that writes the user's own files outside the home: new entries take the modes the user's
// umask gives them. Nothing on Windows.
void give_new_files_the_users_modes();

// Who besides the user can change an entry of the home (links followed). Trusted: nobody but
// the user and the system's administrator (root); also a group-writable entry whose group holds
// the user alone (a user-private group, as umask 002 systems give every user). Missing: nothing
// is there (or it cannot be looked at; whatever opens it then fails in its own way).
enum class EntryTrust { Trusted, Missing, OtherOwner, GroupWritable, OthersWritable };
struct EntryOwner {
  EntryTrust trust = EntryTrust::Missing;
  std::uint32_t owner = 0;  // the entry's owner, where one was found
  std::uint32_t user = 0;   // the user this process runs as
};
// POSIX: the owner and mode of stat(2), and for a group-writable entry the members of its group.
// Windows: always Trusted (the home lies in the user's profile, whose access list the user's
// account alone may change; owner SIDs and access lists are not read).
EntryOwner entry_owner(const std::filesystem::path& path);

// Whether a write returns once the OS has the bytes (Buffered) or once they are on disk
// (Durable), so that they survive a crash of the machine.
enum class FileSync { Buffered, Durable };

// Creates a new file at `path` and writes `content`. Fails, touching nothing, when any entry is
// there already (a link there is never followed); a file that cannot be written whole is removed
// again. The error is the OS error's description.
Result<void, std::string> write_new_file(const std::filesystem::path& path,
                                         std::string_view content, FileSync sync);

// Renames a file, replacing an existing file at `to` in one step: a reader sees the old file or
// the new one, never neither. Fails when `from` is gone (so of several processes renaming one
// file, one succeeds). The error is the OS error's description.
Result<void, std::string> rename_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Renames `from` to `to` (a name nobody else uses) as a claim: of several processes or threads
// that claim one file at once, exactly one succeeds, and a file that another process holds open
// (Windows) is not claimed. The error is the OS error's description.
Result<void, std::string> claim_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Has the OS put the directory's entries (names made, renamed, removed) on disk. Windows keeps
// them with the file system's own journal, so there it does nothing.
Result<void, std::string> sync_directory(const std::filesystem::path& dir);

// What an OS error number (errno on POSIX, GetLastError on Windows: what SQLite's
// sqlite3_system_errno gives) says, where kiv words it itself rather than as SQLite does.
enum class OsErrorKind {
  Other,
  DiskFull,          // no space left on the disk
  QuotaExceeded,     // the user's share of the disk is used up
  PermissionDenied,  // the file's or its directory's modes (or access list) refuse it
};
OsErrorKind os_error_kind(int os_error);

// ---- A process that runs until it is told to stop -------------------------------------------

// Raises this process's limit of open files to the most it may have (POSIX), so a listener can
// hold many connections at once. Does nothing where there is no such limit.
void raise_open_file_limit();

// Hands memory this process freed back to the OS. The C library keeps freed blocks for reuse, so
// a burst of large buffers would otherwise stay counted against the process after it ended. Does
// nothing on Windows, whose heap gives back large blocks when they are freed.
void release_free_memory();

// The signal numbers that ask a program in a terminal to end: interrupt, termination and hang-up
// on POSIX; interrupt, termination and break on Windows.
std::vector<int> termination_signals();

// Holds the termination signals back from now on, in the calling thread and in every thread it
// starts later (call it before any other thread starts): one that comes meanwhile waits, and is
// delivered once they are let through. Windows holds the console's events likewise: Ctrl-C and
// Ctrl-Break wait and are raised as their signals then; the closing of the console (or a log-off,
// a shutdown) waits until then, and goes on to the handler of on_console_close.
void hold_termination_signals();
// Lets the held termination signals through: those that came meanwhile are delivered now, to the
// handlers in place by then.
void let_termination_signals_through();

// Windows: runs `handler` when the console window is closed, the user logs off or the system
// shuts down, and lets the OS end the process only after it returned (the OS allows it a few
// seconds). A later call replaces the handler. Nothing happens on POSIX, where closing a
// terminal sends the hang-up signal.
void on_console_close(std::function<void()> handler);

// ---- Waiting for something to happen ------------------------------------------------------

// Ends waits in other threads at once. raise() is sticky, thread-safe, callable from any
// thread; move-only RAII (an eventfd on Linux, an Event on Windows). The object must outlive
// every wait that was given it, and a move must not happen while one runs.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(CancelSignal&& other) noexcept;
  CancelSignal& operator=(CancelSignal&& other) noexcept;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }

  // What a wait of this module waits on: the eventfd (POSIX) or the Event (Windows); -1 when
  // the OS gave none (out of descriptors), in which case waits look at raised() now and then.
  std::intptr_t handle() const { return handle_; }

 private:
  std::atomic<bool> raised_{false};
  std::intptr_t handle_ = -1;
};

// Waits until `cancel` (which may be null) is raised or `limit` has passed; whether it was
// raised.
bool wait_for_cancel(const CancelSignal* cancel, std::chrono::milliseconds limit);

// What happened to an entry of a watched directory.
enum class EntryChange {
  Made,     // created, or renamed into the directory
  Written,  // its data written (on Windows also its size or time of last write changed)
  Closed,   // closed after it was open for writing, or its attributes changed (never on Windows,
            // which reports these as Written)
  Removed,  // removed, or renamed out of the directory
};

struct WatchedChange {
  // The entry's name in the watched directory as UTF-8 (anything not valid Unicode as U+FFFD),
  // or "<subdirectory>/<name>" for an entry of a watched subdirectory. Empty when the system
  // lost count of what changed (its queue overflowed): anything may have.
  std::string name;
  EntryChange change = EntryChange::Made;
};

struct DirectoryWatchState;

// A watch on a directory and some of its subdirectories for entries made, written, closed and
// removed; it stops watching when it goes out of scope. Move-only.
//
// Linux watches each directory with inotify; the instance of a watch that ended is closed only
// when the next one ends, or at exit, since closing it at once would wait for the kernel to free
// its watches. Windows watches the directory and everything
// below it with one handle (ReadDirectoryChangesW over its subtree), opened to share deletion,
// and never holds a handle on a subdirectory: an open subdirectory would keep the directory
// from being removed (a removal only marks it, and its parent stays not empty). The directory
// itself can be removed while watched, but lingers, marked for deletion, until the watch is
// closed (Windows then fails the watch, reported as Lost; Wine says nothing): close a watch as
// soon as a wait reports it Lost, or the removal of entries that go only with the directory.
// Whether the watch follows renames of the directory itself differs: Linux reports them as
// Lost, Windows not at all.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(std::unique_ptr<DirectoryWatchState> state);
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  DirectoryWatchState& state() { return *state_; }

 private:
  std::unique_ptr<DirectoryWatchState> state_;
};

// Starts watching `dir` and those of `subdirectories` (names of directories directly in it)
// that exist now. None when the system offers no notification for it: no inotify (or no watch
// left of the user's allowance), a network file system (whose changes made by other machines
// no local notification sees), a directory that cannot be opened.
std::optional<DirectoryWatch> watch_directory(const std::filesystem::path& dir,
                                              const std::vector<std::string>& subdirectories);

// Whether a watch reports changes in the subdirectories it was given as surely as those in the
// directory itself. True where each has a watch of its own (Linux). Not on Windows, where they
// come through the directory's own handle and Wine reports nothing for a subdirectory that
// existed before the watch: a caller there looks at them itself now and then.
bool watch_reports_subdirectories_surely();

enum class WatchEnd {
  Changed,    // something changed: see `changes`
  Lost,       // the watched directory (or a subdirectory) was removed, renamed or replaced, or
              // the watch failed: watch again; `changes` holds what came before
  TimedOut,   // the limit passed
  Cancelled,  // the cancel signal was raised
};

struct WatchWake {
  WatchEnd end = WatchEnd::TimedOut;
  std::vector<WatchedChange> changes;
};

// Waits until the watch reports changes, `cancel` (may be null) is raised or `limit` has passed,
// and returns every change the watch holds by then. A watch that reported Lost reports nothing
// more.
WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit);

}  // namespace kiv
