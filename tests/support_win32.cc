// The Windows half of the test support.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/command_line.h"
#include "support.h"

namespace kiv::testing {

namespace fs = std::filesystem;

namespace {

// UTF-8 to UTF-16, where a surrogate written as UTF-8 becomes that surrogate (so a test can set
// text that is not valid Unicode). Other invalid bytes fail the test.
std::wstring loose_wide(std::string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) {
      ADD_FAILURE() << "not UTF-8: " << text;
      return out;
    }
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

// The inverse of loose_wide: UTF-16 to UTF-8, an unpaired surrogate written as UTF-8.
std::string loose_utf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::wstring> get_env(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = loose_wide(name);
  const std::wstring wide_value = value ? loose_wide(*value) : std::wstring();
  if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
    ADD_FAILURE() << "cannot set " << name;
  }
}

// CreateProcessW, tried again: Wine now and then refuses a start with an internal error (1359)
// while other processes start and end around it, and a start tried again then succeeds. The
// system's error of the last try when none started.
std::optional<DWORD> start_process(const wchar_t* program, std::wstring& command_line, bool inherit,
                                   DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& info) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::CreateProcessW(program, command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                         flags, nullptr, nullptr, &startup, &info)) {
      return std::nullopt;
    }
    error = ::GetLastError();
  }
  return error;
}

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (auto old = get_env(loose_wide(name))) old_ = loose_utf8(*old);
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, old_);
}

ChildProcess::ChildProcess() {
  const fs::path program = fake_git_dir() / "git.exe";
  std::wstring command_line = L"git sleep 600000";
  // The sleeper inherits no handle at all and its standard handles are left invalid (it never
  // uses them): left unset, Wine hands the child ours, and with inheritance on it would also get
  // every inheritable handle of this process, CTest's output pipe among them; a sleeper holding
  // that pipe keeps CTest waiting.
  // It has no console either (DETACHED_PROCESS, not CREATE_NO_WINDOW): for a console child
  // without a window Wine starts a hidden conhost.exe, which holds the Unix standard error that
  // Wine passes to every process it starts (CTest's output pipe again). When the child is
  // terminated while it is still starting, as the tests often do, that conhost never exits, and
  // CTest waits on the pipe after the test program has passed and ended.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION info{};
  if (const auto error =
          start_process(program.c_str(), command_line, false, DETACHED_PROCESS, startup, info)) {
    ADD_FAILURE() << "cannot start " << program << ": error " << *error;
    return;
  }
  ::CloseHandle(info.hThread);
  handle_ = reinterpret_cast<std::uintptr_t>(info.hProcess);
  pid_ = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (pid_ != 0 && !reaped_) kill_and_reap();
}

int ChildProcess::reap() {
  const auto process = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  reaped_ = true;
  return static_cast<int>(code);
}

void ChildProcess::kill_and_reap() {
  ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 9);
  reap();
}

void ChildProcess::kill_unreaped() {
  const auto process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 9);
  ::WaitForSingleObject(process, INFINITE);  // the handle stays open: the process stays known
}

bool ChildProcess::survives(std::chrono::milliseconds grace) {
  const auto process = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, static_cast<DWORD>(grace.count())) == WAIT_TIMEOUT) {
    return true;
  }
  reap();
  return false;
}

bool ended_by_terminate_pid(int status) {
  return status == 1;
}

bool ended_by_stop(int status) {
  return ended_by_terminate_pid(status);
}

std::uint32_t dead_pid() {
  ChildProcess child;
  child.kill_and_reap();
  // Wine lets an ended process be opened for about half a second after the last handle to it
  // has gone; Windows does not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    HANDLE process = ::OpenProcess(0x1000, FALSE, child.pid());
    if (process == nullptr) break;
    ::CloseHandle(process);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << child.pid() << " stays openable";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.pid();
}

namespace {

// Starts `argv` with standard input read from `in` and output and errors written to `out` (or
// the inheritable handle `out_handle`, when given) and `err`: its process handle, which the
// caller closes, and id; a null handle when it cannot start (a test failure).
HANDLE start_with_files(const std::vector<std::string>& argv, const fs::path& in,
                        const fs::path& out, const fs::path& err, DWORD* pid,
                        HANDLE out_handle = nullptr, HANDLE in_handle = nullptr) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto open = [&](const fs::path& path, bool write) {
    return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE files[3] = {in_handle ? in_handle : open(in, false),
                     out_handle ? out_handle : open(out, true), open(err, true)};
  std::wstring command_line = loose_wide(windows_command_line(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = files[0];
  startup.hStdOutput = files[1];
  startup.hStdError = files[2];
  PROCESS_INFORMATION info{};
  const auto error = start_process(nullptr, command_line, true, CREATE_NO_WINDOW, startup, info);
  for (HANDLE file : files) ::CloseHandle(file);
  if (error) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << *error;
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  *pid = info.dwProcessId;
  return info.hProcess;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input) {
  CommandResult result;
  TempDir io;
  const fs::path in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
  write_file(in, input);
  DWORD pid = 0;
  const HANDLE process = start_with_files(argv, in, out, err, &pid);
  if (process == nullptr) return result;
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  result.exit_code = static_cast<int>(code);
  result.out = read_file_or_empty(out);
  result.err = read_file_or_empty(err);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, OutputTo output,
                                     InputFrom input) {
  // Only the program's end of a pipe is inherited, and the program's copy of it is the only one
  // left once it started (start_with_files closes ours).
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE pipe_write = nullptr;
  if (output != OutputTo::File) {
    HANDLE pipe_read = nullptr;
    if (::CreatePipe(&pipe_read, &pipe_write, &inherit, 0) &&
        ::SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0)) {
      output_ = reinterpret_cast<std::intptr_t>(pipe_read);
    } else {
      ADD_FAILURE() << "CreatePipe: error " << ::GetLastError();
    }
    if (output == OutputTo::ClosedPipe) close_output();
  }
  HANDLE in_read = nullptr;
  if (input == InputFrom::Pipe) {
    HANDLE in_write = nullptr;
    if (::CreatePipe(&in_read, &in_write, &inherit, 0) &&
        ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0)) {
      input_ = reinterpret_cast<std::intptr_t>(in_write);
    } else {
      ADD_FAILURE() << "CreatePipe: error " << ::GetLastError();
    }
  }
  DWORD pid = 0;
  const HANDLE process = start_with_files(argv, L"NUL", io_.path() / "out", io_.path() / "err",
                                          &pid, pipe_write, in_read);
  if (process == nullptr) {
    exit_code_ = -1;
    return;
  }
  handle_ = reinterpret_cast<std::uintptr_t>(process);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (!exit_code_) kill();
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  close_output();
  close_input();
}

bool BackgroundProcess::write_input(std::string_view bytes) {
  while (input_ != -1 && !bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(reinterpret_cast<HANDLE>(input_), bytes.data(), chunk, &n, nullptr) ||
        n == 0) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return input_ != -1;
}

void BackgroundProcess::close_input() {
  if (input_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(input_));
  input_ = -1;
}

std::string BackgroundProcess::read_output(std::chrono::milliseconds limit) {
  if (output_ == -1) return {};
  const auto pipe = reinterpret_cast<HANDLE>(output_);
  // An anonymous pipe cannot be waited on: it is looked at until something is there.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return {};
    if (available > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char buffer[65536];
  DWORD n = 0;
  if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) return {};
  return std::string(buffer, n);
}

void BackgroundProcess::close_output() {
  if (output_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(output_));
  output_ = -1;
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  const auto process = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

void BackgroundProcess::kill() {
  if (exit_code_) return;
  const auto process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 9);
  ::WaitForSingleObject(process, INFINITE);
  exit_code_ = -1;
}

std::intptr_t listen_on_loopback(std::uint16_t* port) {
  if (!winsock_ready()) {
    ADD_FAILURE() << "WSAStartup failed";
    return -1;
  }
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "listen: " << ::WSAGetLastError();
    ::closesocket(s);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return static_cast<std::intptr_t>(s);
}

bool socket_readable(std::intptr_t socket, int wait_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(socket), &readable);
  timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &timeout) != 0;
}

std::intptr_t accept_connection(std::intptr_t listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

std::string read_socket_to_end(std::intptr_t socket) {
  std::string data;
  char buffer[4096];
  for (int n; (n = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0)) > 0;) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void close_socket(std::intptr_t socket) {
  if (socket != -1) ::closesocket(static_cast<SOCKET>(socket));
}

fs::path name_not_unicode(std::string_view before, std::string_view after) {
  return fs::path(loose_wide(before) + wchar_t(0xD800) + loose_wide(after));
}

char path_list_separator() {
  return ';';
}

bool rename_over_keeps_file_readable() {
  return false;
}

}  // namespace kiv::testing
