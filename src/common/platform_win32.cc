// Windows backend of the platform module. Text crosses into Win32 as UTF-16 (the wide calls)
// and comes back as UTF-8; the narrow code page is never used.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// Need windows.h first.
#include <bcrypt.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "common/cancel_signal.h"
#include "common/child_run.h"
#include "common/command_line.h"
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
#include "common/watchdog.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The access rights of the liveness test and of termination, as the OS defines them.
constexpr DWORD kQueryLimitedInformation = 0x1000;
constexpr DWORD kTerminate = 0x0001;
constexpr UINT kTerminatedExitCode = 1;

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

// UTF-16 is valid Unicode unless it holds a surrogate without its partner.
bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// UTF-8 of UTF-16 text, unpaired surrogates becoming U+FFFD.
std::string to_utf8(std::wstring_view wide) {
  return path_text(fs::path(std::wstring(wide)));
}

std::string windows_error(const std::string& context, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = std::string(trim_unicode(to_utf8({buffer, n})));
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return context + ": " + text;
}

// Winsock is started once for the life of the process and never shut down, so connections and
// address parsing never race a cleanup.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// ---- child processes ----

// Creating a child with inheritable handles must not overlap another such creation in this
// process: each child would inherit the other's pipe ends and keep its pipes open. The handle
// list below prevents that on Windows; for systems that ignore it, the child's handles are made
// inheritable only under this lock, for the one creation that passes them on.
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The program given by bare name, looked up on the executable search path with ".exe" supplied;
// a name with a directory part is taken as it stands. Never the current directory.
std::optional<std::wstring> find_program(const std::string& name) {
  std::wstring wide = to_wide(name);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
    if (fs::path(wide).extension().empty()) wide += L".exe";
    return wide;
  }
  const DWORD path_size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_size == 0) return std::nullopt;
  std::wstring search_path(path_size, L'\0');
  search_path.resize(::GetEnvironmentVariableW(L"PATH", search_path.data(), path_size));
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(search_path.c_str(), wide.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// One output pipe of a child. Our end is read with overlapped I/O, so that a read can wait
// together with the watchdog and be cancelled: a process the watchdog cannot end (one outside
// the job, or any process when no job could be made) may hold the child's end open for as long
// as it likes, and the run must not wait for it.
struct Pipe {
  Handle read;       // ours, overlapped
  Handle write;      // the child's end; inheritable only while the child is created
  Handle completed;  // signalled when a read on `read` completes
};

// Only a named pipe can be read with overlapped I/O. The name is unique to this process and
// call, the pipe takes a single client, and that client is opened at once by this call, so no
// other process can take its place.
bool make_pipe(Pipe* pipe) {
  static std::atomic<std::uint64_t> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kiv-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  constexpr DWORD kBufferSize = 65536;
  pipe->read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kBufferSize, 0, nullptr));
  if (!pipe->read.valid()) return false;
  // The access of an anonymous pipe's write end, so the child cannot tell the difference.
  pipe->write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  pipe->completed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return pipe->write.valid() && pipe->completed.valid();
}

// Keeps one overlapped read pending on a pipe until the pipe reports its end. A read still
// pending when the reader goes is cancelled and waited for: the system writes into its buffer
// until it completes.
class PipeReader {
 public:
  PipeReader(const Pipe& pipe, std::string* sink)
      : pipe_(pipe.read.get()), completed_(pipe.completed.get()), sink_(sink) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (!pending_) return;
    DWORD got = 0;
    ::CancelIoEx(pipe_, &overlapped_);
    ::GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
  }

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE completed() const { return completed_; }

  // Starts a read unless one is pending or the pipe has ended; none, or the OS error.
  std::optional<std::string> start() {
    if (pending_ || !open_) return std::nullopt;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = completed_;
    // Completed at once or not, the completion is collected by finish() once the event is set.
    if (::ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return std::nullopt;
    }
    return ended_or_error();
  }

  // Takes what the completed read brought; none, or the OS error.
  std::optional<std::string> finish() {
    DWORD got = 0;
    pending_ = false;
    if (::GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      sink_->append(buffer_, got);
      return std::nullopt;
    }
    return ended_or_error();
  }

 private:
  std::optional<std::string> ended_or_error() {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
      open_ = false;
      return std::nullopt;
    }
    return windows_error("ReadFile", error);
  }

  HANDLE pipe_;
  HANDLE completed_;
  std::string* sink_;
  OVERLAPPED overlapped_{};
  char buffer_[16384];
  bool pending_ = false;
  bool open_ = true;
};

// Reads both pipes to their ends together, so neither can fill and stall the child. Stops early
// once `wake` is signalled (the watchdog fired; what was read so far is kept).
std::optional<std::string> drain(const Pipe& out_pipe, const Pipe& err_pipe, HANDLE wake,
                                 std::string* out, std::string* err) {
  PipeReader readers[2] = {{out_pipe, out}, {err_pipe, err}};
  for (;;) {
    // The wake-up comes first, so a child that keeps writing cannot hide it.
    HANDLE events[3] = {wake};
    PipeReader* waiting[3] = {nullptr};
    DWORD count = 1;
    for (PipeReader& reader : readers) {
      if (auto error = reader.start()) return error;
      if (reader.pending()) {
        waiting[count] = &reader;
        events[count++] = reader.completed();
      }
    }
    if (count == 1) return std::nullopt;
    const DWORD which = ::WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) return std::nullopt;
    if (which >= WAIT_OBJECT_0 + count) {
      return windows_error("WaitForMultipleObjects", ::GetLastError());
    }
    if (auto error = waiting[which - WAIT_OBJECT_0]->finish()) return error;
  }
}

// A job that holds the child and whatever it starts, so a time-out can end them all (a
// grandchild would otherwise live on). None when jobs are unavailable, for instance when this
// process sits in a job that forbids nesting; the child alone is then ended.
Handle make_job() {
  return Handle(::CreateJobObjectW(nullptr, nullptr));
}

struct StartedChild {
  Handle process;
  Handle job;
};

// Ends the child and what it started, and waits for the child; used when the run cannot go on
// after the start.
void end_and_wait(const StartedChild& child) {
  if (child.job.valid()) ::TerminateJobObject(child.job.get(), kTerminatedExitCode);
  ::TerminateProcess(child.process.get(), kTerminatedExitCode);
  ::WaitForSingleObject(child.process.get(), INFINITE);
}

// The attribute list that names the only handles a child may inherit; deleted when it goes.
// The handles' array must outlive it: the list points into it.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // The OS error's text when the list cannot be made.
  std::optional<std::string> make(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return windows_error("InitializeProcThreadAttributeList", ::GetLastError());
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      return windows_error("UpdateProcThreadAttribute", ::GetLastError());
    }
    return std::nullopt;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> memory_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::optional<StartedChild> start_child(const std::vector<std::string>& argv, Pipe* out,
                                        Pipe* err) {
  const std::optional<std::wstring> program = find_program(argv[0]);
  if (!program) return std::nullopt;
  std::wstring command_line = to_wide(windows_command_line(argv));

  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) return std::nullopt;

  // Only the three standard handles may pass to the child.
  HANDLE inherited[3] = {null_input.get(), out->write.get(), err->write.get()};
  InheritList list;
  if (list.make(inherited, std::size(inherited))) return std::nullopt;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = list.get();

  StartedChild child;
  child.job = make_job();
  // Suspended until it is in the job, so nothing it starts can escape the job.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> lock(creation_mutex());
    bool created = true;
    for (HANDLE handle : inherited) {
      created = created && ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    created =
        created && ::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    flags, nullptr, nullptr, &startup.StartupInfo, &info);
    // Our copies of the child's ends must go, or the pipes never report their end.
    null_input.reset();
    out->write.reset();
    err->write.reset();
    if (!created) return std::nullopt;
  }
  child.process.reset(info.hProcess);
  Handle thread(info.hThread);
  if (child.job.valid() && !::AssignProcessToJobObject(child.job.get(), info.hProcess)) {
    child.job.reset();
  }
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    end_and_wait(child);
    return std::nullopt;
  }
  return child;
}

// ---- TCP ----

constexpr std::intptr_t kNoSocket = -1;

// The user a process runs as, from its token: none when the process cannot be opened, or its
// token cannot be read (a process of another user, or an elevated one when this is not).
std::optional<std::vector<unsigned char>> process_user_sid(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// Whether `process` runs as the user of this process; none when the system does not tell.
std::optional<bool> runs_as_this_user(HANDLE process) {
  const auto owner = process_user_sid(process);
  static const std::optional<std::vector<unsigned char>> self =
      process_user_sid(::GetCurrentProcess());
  if (!owner || !self) return std::nullopt;
  // Two SIDs are equal exactly when their bytes are (what EqualSid compares).
  return *owner == *self;
}

// What the TCP table says of one socket: its state and the process that owns it.
struct TcpRow {
  DWORD state = 0;
  DWORD pid = 0;
};

// Whether this process runs under Wine, whose ntdll alone exports wine_get_version.
bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The table of every TCP socket of one family with its owning process (or of the listening ones
// alone, a far shorter table where many connections are open), read whole: the system offers no
// lookup of one socket. None under Wine: it names no owner (every row has the pid 0), and to find
// that it searches the descriptors of every process of the host once per socket of the host,
// which on a busy machine takes tens of seconds (a join's start waited 19 s for one table among
// 430 processes).
template <typename Table>
std::optional<std::vector<unsigned char>> read_tcp_table(
    ULONG family, TCP_TABLE_CLASS table_class = TCP_TABLE_OWNER_PID_ALL) {
  if (running_under_wine()) return std::nullopt;
  std::vector<unsigned char> buffer(sizeof(Table));
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, table_class, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    // Sockets come and go between the calls: ask with room to spare.
    buffer.resize(size + size / 4 + 1024);
  }
  return std::nullopt;
}

std::optional<TcpRow> find_tcp_row(const SocketAddress& local, const SocketAddress& remote) {
  sockaddr_storage local_storage, remote_storage;
  if (fill_sockaddr<int>(local, local_storage) == 0 ||
      fill_sockaddr<int>(remote, remote_storage) == 0) {
    return std::nullopt;
  }
  // Ports stand in the low 16 bits in network order, as in a socket address.
  const auto port_of = [](DWORD port) { return static_cast<u_short>(port & 0xFFFF); };
  const TCP_TABLE_CLASS table_class =
      remote.port == 0 ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_ALL;
  if (!local.v6) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local_storage);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote_storage);
    const auto buffer = read_tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, table_class);
    if (!buffer) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      const bool listening = row.dwState == MIB_TCP_STATE_LISTEN;
      if (row.dwLocalAddr == l.sin_addr.s_addr && port_of(row.dwLocalPort) == l.sin_port &&
          listening == (remote.port == 0) &&
          (listening ||
           (row.dwRemoteAddr == r.sin_addr.s_addr && port_of(row.dwRemotePort) == r.sin_port))) {
        return TcpRow{row.dwState, row.dwOwningPid};
      }
    }
    return std::nullopt;
  }
  const auto& l = reinterpret_cast<const sockaddr_in6&>(local_storage);
  const auto& r = reinterpret_cast<const sockaddr_in6&>(remote_storage);
  const auto buffer = read_tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, table_class);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    const bool listening = row.dwState == MIB_TCP_STATE_LISTEN;
    if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
        port_of(row.dwLocalPort) == l.sin6_port && listening == (remote.port == 0) &&
        (listening || (std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
                       port_of(row.dwRemotePort) == r.sin6_port))) {
      return TcpRow{row.dwState, row.dwOwningPid};
    }
  }
  return std::nullopt;
}

// ---- console events ----

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& console_close_handler() {
  static std::function<void()> handler;
  return handler;
}

// The console's events while they are held, and those that came meanwhile.
struct HeldConsoleEvents {
  std::mutex mutex;
  std::condition_variable let_through;
  bool held = false;
  bool interrupt = false;  // Ctrl-C came
  bool brk = false;        // Ctrl-Break came
};

HeldConsoleEvents& held_console_events() {
  static HeldConsoleEvents events;
  return events;
}

// Runs on a thread the OS starts for the event; the process ends once this returns.
BOOL WINAPI on_console_event(DWORD event) {
  {
    HeldConsoleEvents& held = held_console_events();
    std::unique_lock<std::mutex> lock(held.mutex);
    if (held.held) {
      if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        (event == CTRL_C_EVENT ? held.interrupt : held.brk) = true;
        return TRUE;  // handled: raised as its signal once let through
      }
      // A closing console waits for the handler that let_termination_signals_through() leaves
      // in place; the OS ends the process a few seconds after the event in any case.
      held.let_through.wait(lock, [&] { return !held.held; });
    }
  }
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;  // Ctrl-C and Ctrl-Break go on to the C runtime's signals
  }
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    handler = console_close_handler();
  }
  if (!handler) return FALSE;
  handler();
  return TRUE;
}

void close_socket(std::intptr_t handle) {
  if (handle != kNoSocket) ::closesocket(static_cast<SOCKET>(handle));
}

}  // namespace

EnvVar read_env(const char* name) {
  // The process environment itself (what children inherit), not a C runtime copy of it.
  EnvVar var;
  const std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return var;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  var.present = true;
  var.lossy_text = to_utf8(value);
  if (is_valid_utf16(value)) var.text = var.lossy_text;
  return var;
}

fs::path os_default_qor_home() {
  const EnvVar local = read_env("LOCALAPPDATA");
  if (local.text && !local.text->empty()) return utf8_path(*local.text) / "qor";
  const EnvVar profile = read_env("USERPROFILE");
  const char* failure = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  if (!profile.present) fatal(failure, "USERPROFILE is not set");
  if (!profile.text) fatal(failure, "USERPROFILE is not valid Unicode");
  return utf8_path(*profile.text) / "AppData" / "Local" / "qor";
}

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

namespace {

// The leave event of a process: named by its pid, in the session's own namespace, so that only
// processes of this logon session reach it.
std::wstring leave_event_name(std::uint32_t pid) {
  return L"Local\\kiv-leave-" + std::to_wstring(pid);
}

// What on_leave_request waits with: the named event, one that ends the wait, and the thread.
struct LeaveListener {
  HANDLE request = nullptr;
  HANDLE done = nullptr;
  std::thread thread;
};

std::mutex& leave_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a thread still waiting at exit must not end the process.
LeaveListener& leave_listener() {
  static auto* listener = new LeaveListener;
  return *listener;
}

}  // namespace

void ask_to_leave(std::uint32_t pid) {
  const Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, leave_event_name(pid).c_str()));
  if (event.valid()) ::SetEvent(event.get());
}

void on_leave_request(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(leave_mutex());
  LeaveListener& listener = leave_listener();
  if (listener.thread.joinable()) {
    ::SetEvent(listener.done);
    listener.thread.join();
  }
  for (HANDLE* event : {&listener.request, &listener.done}) {
    if (*event != nullptr) ::CloseHandle(*event);
    *event = nullptr;
  }
  if (!handler) return;
  listener.request =
      ::CreateEventW(nullptr, TRUE, FALSE, leave_event_name(::GetCurrentProcessId()).c_str());
  listener.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (listener.request == nullptr || listener.done == nullptr) return;
  listener.thread =
      std::thread([request = listener.request, done = listener.done, handler = std::move(handler)] {
        const HANDLE events[] = {request, done};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) handler();
      });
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

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      fatal("Cannot read the system's random source",
            "NTSTATUS " + std::to_string(static_cast<unsigned long>(status)));
    }
    out += chunk;
    size -= chunk;
  }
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

ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit) {
  ChildRun run;
  if (argv.empty()) return run;
  Pipe out, err;
  if (!make_pipe(&out) || !make_pipe(&err)) return run;
  // Set by the watchdog once it has ended the child, so the reads stop waiting.
  const Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) return run;
  std::optional<StartedChild> child = start_child(argv, &out, &err);
  if (!child) return run;
  run.started = true;

  // Past the limit the child and everything it started are ended, then the reader is woken
  // through `wake`. This acts only through the handles of this run, which stay open until the
  // watchdog has finished, so it can never reach a process that merely reuses the child's id.
  std::optional<Watchdog> watchdog;
  if (limit) {
    const HANDLE job = child->job.get(), process = child->process.get(), wake_event = wake.get();
    start_watchdog(
        watchdog, *limit,
        [job, process, wake_event] {
          if (job != nullptr) ::TerminateJobObject(job, kTerminatedExitCode);
          ::TerminateProcess(process, kTerminatedExitCode);
          ::SetEvent(wake_event);
        },
        [&child] { end_and_wait(*child); });
  }

  run.io_error = drain(out, err, wake.get(), &run.out, &run.err);
  // A failed read leaves the child writing into a pipe nobody reads: closing our ends lets its
  // writes fail instead of blocking.
  out.read.reset();
  err.read.reset();

  if (::WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
    if (!run.io_error) run.io_error = windows_error("WaitForSingleObject", ::GetLastError());
  }
  if (watchdog) run.timed_out = watchdog->finish();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) {
    if (!run.io_error) run.io_error = windows_error("GetExitCodeProcess", ::GetLastError());
    return run;
  }
  run.exit_code = static_cast<int>(code);
  return run;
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

Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const fs::path& log) {
  if (argv.empty()) return unexpected(std::string("no program to start"));
  const std::wstring program = to_wide(argv[0]);
  std::wstring command_line = to_wide(windows_command_line(argv));

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = FALSE;
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                   0, nullptr));
  if (!null_device.valid()) return unexpected(windows_error("open NUL", ::GetLastError()));
  Handle log_file(::CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log_file.valid()) {
    return unexpected(windows_error("open " + path_text(log), ::GetLastError()));
  }

  // Only these two handles may pass to the child.
  HANDLE inherited[2] = {null_device.get(), log_file.get()};
  InheritList list;
  if (auto failed = list.make(inherited, std::size(inherited))) return unexpected(*failed);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = log_file.get();
  startup.lpAttributeList = list.get();

  // Out of the starter's job, so that the job's end (the host ending the hook) does not end it;
  // a job that lets nothing break away refuses that, and the child then stays in it.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> lock(creation_mutex());
    bool created = true;
    for (HANDLE handle : inherited) {
      created = created && ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    if (created) {
      created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                                 &startup.StartupInfo, &info);
      if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) {
        created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   flags, nullptr, nullptr, &startup.StartupInfo, &info);
      }
    }
    if (!created) error = ::GetLastError();
  }
  if (error != 0) return unexpected(windows_error("start " + argv[0], error));
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  return static_cast<std::uint32_t>(info.dwProcessId);
}

std::optional<std::string> host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  return to_utf8(name);
}

void prepare_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes) {
  const HANDLE handle =
      ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return StreamWrite::Failed;
  // In pieces a console takes (older consoles refuse large writes), each ending between two
  // characters: a console decodes every write on its own.
  constexpr std::size_t kPiece = 32 * 1024;
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kPiece);
    while (piece < bytes.size() && piece > 1 &&
           (static_cast<unsigned char>(bytes[piece]) & 0xC0) == 0x80) {
      --piece;
    }
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(piece), &written, nullptr)) {
      const DWORD error = ::GetLastError();
      // The reader has closed the pipe: broken, or being closed.
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? StreamWrite::Gone
                                                                  : StreamWrite::Failed;
    }
    if (written == 0) return StreamWrite::Failed;
    bytes.remove_prefix(written);
  }
  return StreamWrite::Written;
}

Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle, buffer, want, &read, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer has closed the pipe: the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    return unexpected(windows_error("cannot read standard input", error));
  }
  return static_cast<std::size_t>(read);
}

void ignore_broken_pipes() {}

bool is_ip_address(const std::string& ip, bool v6) {
  unsigned char buffer[sizeof(IN6_ADDR)];
  return winsock_ready() && ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buffer) == 1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close_socket(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (handle_ == -1) return;
  const auto mutex = reinterpret_cast<HANDLE>(handle_);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// A named mutex, as a directory cannot be locked on Windows without keeping others from opening
// it. The name stands for the directory's absolute path (file names are case-insensitive here);
// a process that ends, however it ends, lets go of it.
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return unexpected("no directory " + path_text(dir));
  const fs::path absolute = fs::absolute(dir, ec);
  std::wstring key = (ec ? dir : absolute).lexically_normal().wstring();
  ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : key) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\kiv-directory-lock-%016llx",
                static_cast<unsigned long long>(hash));
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return unexpected(windows_error("CreateMutexW", ::GetLastError()));
  const DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    return std::optional<DirectoryLock>(DirectoryLock(reinterpret_cast<std::intptr_t>(mutex)));
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) return std::optional<DirectoryLock>();
  return unexpected(windows_error("WaitForSingleObject", error));
}

TcpConnection::~TcpConnection() {
  close_socket(handle_);
}

std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit) {
  if (!winsock_ready()) return std::nullopt;
  sockaddr_storage storage;
  const auto length = fill_sockaddr<int>(address, storage);
  if (length == 0) return std::nullopt;
  // Not inheritable: a child started meanwhile must not hold the connection open.
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  TcpConnection connection(static_cast<std::intptr_t>(s));
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::nullopt;
  if (::connect(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // A refused connection shows in the exception set, a made one in the write set. A refusal
    // and a time-out have the same outcome.
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval timeout{static_cast<long>(whole / 1000000), static_cast<long>(whole % 1000000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return std::nullopt;
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) return std::nullopt;
    int error = 0;
    int error_length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) !=
            0 ||
        error != 0) {
      return std::nullopt;
    }
  }
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return std::nullopt;
  return connection;
}

Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes) {
  const auto s = static_cast<SOCKET>(connection.handle());
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(s, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return unexpected(windows_error("send", ::WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool tcp_shutdown_send(TcpConnection& connection) {
  return ::shutdown(static_cast<SOCKET>(connection.handle()), SD_SEND) == 0;
}

TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within) {
  const auto s = static_cast<SOCKET>(connection.handle());
  timeval timeout{static_cast<long>(within.count() / 1000000),
                  static_cast<long>(within.count() % 1000000)};
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  if (::select(0, &readable, nullptr, nullptr, &timeout) <= 0) return TcpRead::Failed;
  char buffer[256];
  const int got = ::recv(s, buffer, sizeof buffer, 0);
  if (got == 0) return TcpRead::Closed;
  if (got == SOCKET_ERROR) return TcpRead::Failed;
  return TcpRead::Data;
}

SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  if (local.v6 != remote.v6 || !winsock_ready()) return SocketOwner::Unknown;
  const auto row = find_tcp_row(local, remote);
  if (!row) return SocketOwner::Unknown;
  if (row->state == MIB_TCP_STATE_TIME_WAIT) return SocketOwner::Closed;
  // Wine gives every socket the owner 0, its own included.
  if (row->pid == 0) return SocketOwner::Unknown;
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, row->pid));
  if (!process.valid()) return SocketOwner::Unknown;
  const auto same = runs_as_this_user(process.get());
  if (!same) return SocketOwner::Unknown;
  return *same ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid) {
  if (!winsock_ready()) return ListenerHolder::Unknown;
  const auto row =
      find_tcp_row(address, SocketAddress{address.v6 ? "::" : "0.0.0.0", 0, address.v6});
  if (!row) {
    // Nothing listens there, unless the table itself could not be read.
    const bool table_read =
        address.v6 ? read_tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER)
                         .has_value()
                   : read_tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER)
                         .has_value();
    return table_read ? ListenerHolder::Other : ListenerHolder::Unknown;
  }
  // Wine gives every socket the owner 0: it does not tell.
  if (row->pid == 0) return ListenerHolder::Unknown;
  if (row->pid != pid) return ListenerHolder::Other;
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, row->pid));
  if (!process.valid()) return ListenerHolder::Other;
  const auto same = runs_as_this_user(process.get());
  if (!same) return ListenerHolder::Unknown;
  return *same ? ListenerHolder::Confirmed : ListenerHolder::Other;
}

Result<void, std::string> write_new_file(const fs::path& path, std::string_view content,
                                         FileSync sync) {
  // CREATE_NEW fails on any existing entry, a link included, so nothing is written through one.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return unexpected(windows_error("CreateFile " + path_text(path), ::GetLastError()));
  }
  const auto fail = [&](const char* call) -> Result<void, std::string> {
    const DWORD error = ::GetLastError();
    file.reset();
    ::DeleteFileW(path.c_str());
    return unexpected(windows_error(call + (" " + path_text(path)), error));
  };
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), chunk, &written, nullptr))
      return fail("WriteFile");
    content.remove_prefix(written);
  }
  if (sync == FileSync::Durable && !::FlushFileBuffers(file.get())) {
    return fail("FlushFileBuffers");
  }
  if (!::CloseHandle(file.release())) return fail("CloseHandle");
  return {};
}

Result<void, std::string> rename_replacing(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return unexpected(windows_error("MoveFileEx " + path_text(from), ::GetLastError()));
  }
  return {};
}

Result<void, std::string> claim_file(const fs::path& from, const fs::path& to) {
  // MoveFileEx opens the file and renames what it opened, so two claimers that both opened it
  // before either renamed would both succeed (the second moving the first one's claim). An open
  // that shares nothing lets only one claimer at a time hold the file, and it renames by that
  // handle; the others fail to open it, and later find its name gone.
  const Handle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return unexpected(windows_error("CreateFile " + path_text(from), ::GetLastError()));
  const std::wstring target = fs::absolute(to).wstring();
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, target.data(), name_bytes);
  if (!::SetFileInformationByHandle(file.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return unexpected(windows_error("rename " + path_text(from), ::GetLastError()));
  }
  return {};
}

Result<void, std::string> sync_directory(const fs::path&) {
  return {};
}

// A new entry takes the access list its directory passes on: under LOCALAPPDATA, the user's own.
void restrict_new_files_to_owner() {}

EntryOwner entry_owner(const fs::path& path) {
  std::error_code ec;
  return EntryOwner{fs::exists(path, ec) ? EntryTrust::Trusted : EntryTrust::Missing, 0, 0};
}

void give_new_files_the_users_modes() {}

OsErrorKind os_error_kind(int os_error) {
  constexpr int kQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64 lacks
  switch (os_error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return OsErrorKind::DiskFull;
    case kQuotaExceeded:
      return OsErrorKind::QuotaExceeded;
    case ERROR_ACCESS_DENIED:
      return OsErrorKind::PermissionDenied;
    default:
      return OsErrorKind::Other;
  }
}

void raise_open_file_limit() {}

void release_free_memory() {}

std::vector<int> termination_signals() {
  return {SIGINT, SIGTERM, SIGBREAK};
}

namespace {

// Adds the console handler once: added twice, it would run twice for one event.
void watch_console_events() {
  static std::once_flag added;
  std::call_once(added, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

void hold_termination_signals() {
  {
    HeldConsoleEvents& held = held_console_events();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.held = true;
  }
  watch_console_events();
}

void let_termination_signals_through() {
  HeldConsoleEvents& held = held_console_events();
  bool interrupt = false, brk = false;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!held.held) return;
    held.held = false;
    interrupt = std::exchange(held.interrupt, false);
    brk = std::exchange(held.brk, false);
  }
  held.let_through.notify_all();
  // The C run-time turns these events into its signals; raised here, they reach its handlers.
  if (interrupt) std::raise(SIGINT);
  if (brk) std::raise(SIGBREAK);
}

void on_console_close(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    console_close_handler() = std::move(handler);
  }
  watch_console_events();
}

// ---- Waiting --------------------------------------------------------------------------------

namespace {

// How often a wait without an Event to wait on looks at the cancel signal's flag.
constexpr std::chrono::milliseconds kCancelLook{50};

HANDLE event_of(const CancelSignal& cancel) {
  return reinterpret_cast<HANDLE>(cancel.handle());
}

DWORD wait_timeout(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

// A manual-reset Event that nobody resets: once set, it stays set.
CancelSignal::CancelSignal() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<std::intptr_t>(event);
}

CancelSignal::~CancelSignal() {
  if (handle_ != -1) ::CloseHandle(event_of(*this));
}

CancelSignal::CancelSignal(CancelSignal&& other) noexcept
    : raised_(other.raised_.load()), handle_(other.handle_) {
  other.handle_ = -1;
}

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(event_of(*this));
    raised_.store(other.raised_.load());
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void CancelSignal::raise() {
  raised_.store(true);
  if (handle_ != -1) ::SetEvent(event_of(*this));
}

bool wait_for_cancel(const CancelSignal* cancel, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (cancel != nullptr && cancel->raised()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (cancel == nullptr || cancel->handle() == -1) {
      ::Sleep(wait_timeout(cancel == nullptr ? left : std::min(left, kCancelLook)));
      continue;
    }
    ::WaitForSingleObject(event_of(*cancel), wait_timeout(left));
  }
}

// ---- Watching directories -------------------------------------------------------------------

// One overlapped ReadDirectoryChangesW over the directory's subtree, kept pending while the
// watch lives; the system writes into `buffer` until the request completes or is cancelled.
struct DirectoryWatchState {
  Handle dir;
  Handle completed;  // set when the request completes
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);  // 64 KiB, DWORD-aligned
  bool pending = false;
  bool lost = false;

  DirectoryWatchState() = default;
  DirectoryWatchState(const DirectoryWatchState&) = delete;
  DirectoryWatchState& operator=(const DirectoryWatchState&) = delete;
  ~DirectoryWatchState() {
    if (!pending) return;
    DWORD got = 0;
    ::CancelIoEx(dir.get(), &overlapped);
    ::GetOverlappedResult(dir.get(), &overlapped, &got, TRUE);
  }

  // Made, renamed and removed entries, and written data; not attributes or times of access, so
  // that readers of the spool do not wake themselves.
  bool arm() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = completed.get();
    ::ResetEvent(completed.get());
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    pending = ::ReadDirectoryChangesW(dir.get(), buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                                      kFilter, nullptr, &overlapped, nullptr) != 0;
    return pending;
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<DirectoryWatchState> state)
    : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

namespace {

// Takes the completed request's records into `wake`; false when the request failed (the
// directory was removed: Windows completes it with access denied) or cannot be made again.
bool take_watch_records(DirectoryWatchState& state, WatchWake& wake) {
  state.pending = false;
  DWORD got = 0;
  if (!::GetOverlappedResult(state.dir.get(), &state.overlapped, &got, FALSE)) {
    if (::GetLastError() != ERROR_NOTIFY_ENUM_DIR) return false;
    got = 0;  // more changed than the buffer held
  }
  if (got == 0) wake.changes.push_back({"", EntryChange::Written});
  // Each record: three DWORDs (offset of the next, action, length of the name in bytes), then
  // the name, not terminated; a record is as long as that, so a short name makes it shorter
  // than the structure.
  constexpr std::size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  const char* at = reinterpret_cast<const char*>(state.buffer.data());
  const char* const end = at + got;
  while (got > 0 && at + kHeader <= end) {
    DWORD next = 0, action = 0, name_bytes = 0;
    std::memcpy(&next, at + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), sizeof next);
    std::memcpy(&action, at + offsetof(FILE_NOTIFY_INFORMATION, Action), sizeof action);
    std::memcpy(&name_bytes, at + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
                sizeof name_bytes);
    if (at + kHeader + name_bytes > end) break;
    std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), at + kHeader, name.size() * sizeof(wchar_t));
    std::string text = to_utf8(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    EntryChange change = EntryChange::Written;
    if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) {
      change = EntryChange::Made;
    } else if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
      change = EntryChange::Removed;
    }
    wake.changes.push_back({std::move(text), change});
    if (next == 0) break;
    at += next;
  }
  return state.arm();
}

}  // namespace

std::optional<DirectoryWatch> watch_directory(const fs::path& dir,
                                              const std::vector<std::string>&) {
  auto state = std::make_unique<DirectoryWatchState>();
  state->dir.reset(::CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  state->completed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A file system that takes no change requests (some network shares) refuses the first one.
  if (!state->dir.valid() || !state->completed.valid() || !state->arm()) return std::nullopt;
  return DirectoryWatch(std::move(state));
}

bool watch_reports_subdirectories_surely() {
  return false;
}

WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  DirectoryWatchState& state = watch.state();
  const auto deadline = Clock::now() + limit;
  WatchWake wake;
  for (;;) {
    if (state.lost) {
      wake.end = WatchEnd::Lost;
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
    HANDLE waits[2] = {state.completed.get(), nullptr};
    DWORD count = 1;
    if (cancel != nullptr && cancel->handle() != -1) {
      waits[1] = event_of(*cancel);
      count = 2;
    } else if (cancel != nullptr) {
      left = std::min(left, kCancelLook);
    }
    if (::WaitForMultipleObjects(count, waits, FALSE, wait_timeout(left)) == WAIT_OBJECT_0) {
      if (!take_watch_records(state, wake)) state.lost = true;
      if (!state.lost) {
        wake.end = WatchEnd::Changed;
        return wake;
      }
    }
  }
}

}  // namespace kiv
