#pragma once
// Test fixtures on real parts: a temporary QOR_HOME per test, child processes, TCP listeners,
// files. The same interface on every OS (support_posix.cc, support_win32.cc).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace kiv::testing {

// The kiv program this build made, which the tests run as a whole process.
inline const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

// A sanitizer's allocator keeps memory of its own (shadow, quarantine): a process's peak RSS then
// says nothing of what kiv itself holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Runs `f` expecting a FatalError whose message starts with `prefix` followed by ": ".
template <typename F>
void expect_fatal(F f, const std::string& prefix) {
  try {
    f();
    ADD_FAILURE() << "no fatal error, expected " << prefix;
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix + ": ", 0), 0u) << e.what();
  }
}

// Polls `done` every 20 ms for up to `limit`; whether it came true.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets an environment variable for the life of the object, restoring the old value after.
// The value is UTF-8; on Windows a UTF-16 surrogate written as UTF-8 ("\xED\xA0\x80") becomes
// that unpaired surrogate, so text that is not valid Unicode can be set on every OS.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A test whose QOR_HOME is a fresh temporary directory ("home" inside a TempDir).
class HomeTest : public ::testing::Test {
 protected:
  HomeTest();
  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path outside() const { return temp_.path(); }
  // The directory of the perch `id` in this home.
  std::filesystem::path perch(const std::string& id) const { return home() / "kivery" / id; }

 private:
  TempDir temp_;
  ScopedEnv qor_home_;
};

// A child process (sleep; on Windows the fake git sleeping) that lives until the object dies or
// kill_and_reap() is called.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  std::uint32_t pid() const { return pid_; }
  // Waits for the child to end (after something killed it); returns its raw wait status
  // (on Windows its exit code). Afterwards the pid names no process of ours.
  int reap();
  void kill_and_reap();
  // Kills the child and waits until it has ended, but leaves it unreaped: a zombie on POSIX, a
  // process whose handle is still held on Windows. The object reaps it when it dies.
  void kill_unreaped();
  // Whether the child still runs after `grace`, the time a termination already sent needs to
  // take effect. A child that ended is reaped.
  bool survives(std::chrono::milliseconds grace);

 private:
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
  [[maybe_unused]] std::uintptr_t handle_ = 0;  // the process handle on Windows; unused on POSIX
};

// Whether a status from ChildProcess::reap() is the end that terminate_pid gives: SIGKILL on
// POSIX, exit code 1 on Windows.
bool ended_by_terminate_pid(int status);
// Whether it is an end that stop gives: asked to leave (SIGTERM on POSIX), or terminate_pid's
// once the wait for leaving passed (a child without a leave event on Windows).
bool ended_by_stop(int status);

// A pid that no process has (a child that was started, ended and reaped).
std::uint32_t dead_pid();

// Runs a program (by path) to its end with `input` on its standard input, in the current
// environment; returns its exit code (-1 when killed) and what it printed.
struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

// Where a background program's standard output goes: to a file (read with out()), or to a pipe
// whose reading end the test holds (read_output(), close_output()), so that the test can leave
// it unread or close it, or to a pipe whose reading end is closed before the program starts.
enum class OutputTo { File, Pipe, ClosedPipe };

// Where a background program's standard input comes from: the null device, or a pipe the test
// writes (write_input(), close_input()).
enum class InputFrom { Null, Pipe };

// A program (by path) started in the background in the current environment, its standard input
// the null device (or a pipe) and its standard output and error going to files (or its output to
// a pipe); ended at once, if it still runs, when the object dies.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, OutputTo output = OutputTo::File,
                             InputFrom input = InputFrom::Null);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Waits up to `limit` for the program to end: its exit code (-1 when a signal ended it), or
  // none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends the program at once (SIGKILL, or TerminateProcess) and waits for it.
  void kill();
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // With OutputTo::Pipe: what the pipe holds, waiting up to `limit` for something to come (empty
  // when nothing did, or once the program's end of it is closed).
  std::string read_output(std::chrono::milliseconds limit);
  // With OutputTo::Pipe: closes the reading end, so that the program's writes fail from then on.
  void close_output();
  // With InputFrom::Pipe: writes all of `bytes` to the program's standard input (waiting while
  // the pipe is full); false when it cannot.
  bool write_input(std::string_view bytes);
  // With InputFrom::Pipe: closes the writing end, so that the program reads the end of its input.
  void close_input();

 private:
  TempDir io_;
  std::uint32_t pid_ = 0;
  std::uintptr_t handle_ = 0;  // the process handle on Windows; unused on POSIX
  std::intptr_t output_ = -1;  // the pipe's reading end (a descriptor, or a handle on Windows)
  std::intptr_t input_ = -1;   // the input pipe's writing end
  std::optional<int> exit_code_;
};

// Waits until the `kiv join` running as process `pid` holds the perch directory `perch`: the
// record (info.json) names that pid, so does ".join" where the system tells the process's
// identity, and the ready marker is there. join writes the marker only once it can leave in
// order, and removes one that an earlier join left before it writes its record, so from then on
// a termination signal makes it leave. With no `pid` (a join that another program started, such
// as the hook), any pid the record names whose process runs by that identity will do. Gives up
// once `ended()` says the process has ended, or after `limit`. The pid of the join that is
// ready; none when it was not. Every test and benchmark that starts a join waits for it with
// this.
std::optional<std::uint32_t> await_join_ready(
    const std::filesystem::path& perch, std::optional<std::uint32_t> pid,
    const std::function<bool()>& ended = [] { return false; },
    std::chrono::milliseconds limit = std::chrono::seconds(15));
// The same for a join started as a BackgroundProcess: whether it is ready.
bool await_join_ready(const std::filesystem::path& perch, BackgroundProcess& join,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// Socket calls for the test listeners (tcp_listener.h). A socket is an integer handle, -1 for
// none.
std::intptr_t listen_on_loopback(std::uint16_t* port);    // an OS-chosen port on 127.0.0.1
bool socket_readable(std::intptr_t socket, int wait_ms);  // also true on error or end
std::intptr_t accept_connection(std::intptr_t listener);
std::string read_socket_to_end(std::intptr_t socket);
void close_socket(std::intptr_t socket);

// A file name that is not valid Unicode, between `before` and `after`: a byte that is not UTF-8
// on POSIX, an unpaired UTF-16 surrogate on Windows. Shown as text, it holds U+FFFD there.
std::filesystem::path name_not_unicode(std::string_view before, std::string_view after);

// The directory holding the fake git ("git", or "git.exe" on Windows; see fake_git.cc).
std::filesystem::path fake_git_dir();

// The separator of the executable search path: ":" on POSIX, ";" on Windows.
char path_list_separator();

// Whether a reader that opens a file while another thread renames a new file over it always
// finds one of the two: true on POSIX. Windows may refuse the open while the rename runs (the
// reader then finds no file for that moment, never a part of one).
bool rename_over_keeps_file_readable();

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file_or_empty(const std::filesystem::path& path);

// An info.json text with the six required fields and the given pid (a JSON value) and state.
std::string info_json(std::string_view pid_json, std::string_view state,
                      std::string_view extra = {});

}  // namespace kiv::testing
