// What only the Windows backend shows: exit code 1 after termination, process objects that stay
// openable while a handle to them is held, the OS's own parsing of quoted command lines, and
// child runs whose pipes outlive the job or whose watchdog cannot start.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/child_run.h"
#include "common/command_line.h"
#include "common/environment.h"
#include "common/process.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How many of the next thread starts fail as on a system that has no thread to give (see the
// pthread_create wrapper at the end of this file).
std::atomic<int> refused_thread_starts{0};

std::uint64_t filetime_value(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::uint64_t system_time_now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return filetime_value(now);
}

// A process, a time before it started and a time by which it had ended (the largest value for one
// still running).
struct Parent {
  DWORD pid;
  std::uint64_t started_after = 0;
  std::uint64_t ended_by = UINT64_MAX;
};

// This process, as the parent of what it starts.
Parent this_process() {
  FILETIME created{}, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    ADD_FAILURE() << "GetProcessTimes: error " << ::GetLastError();
  }
  return {::GetCurrentProcessId(), filetime_value(created)};
}

// The running processes that one of `parents` started, by program name and id. Ids are reused at
// once, so a process whose parent id matches counts only when it was created while that parent
// ran: a process that Wine started early (services.exe) keeps the id of a parent long gone, and a
// sleeper may be given that id.
std::vector<std::string> running_children_of(const std::vector<Parent>& parents) {
  std::vector<std::string> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateToolhelp32Snapshot: error " << ::GetLastError();
    return found;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    const auto parent = std::find_if(parents.begin(), parents.end(), [&](const Parent& p) {
      return p.pid == entry.th32ParentProcessID;
    });
    if (parent == parents.end()) continue;
    HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    FILETIME created, exited, kernel, user;
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
        ::GetProcessTimes(process, &created, &exited, &kernel, &user) &&
        filetime_value(created) >= parent->started_after &&
        filetime_value(created) <= parent->ended_by) {
      found.push_back(path_text(std::filesystem::path(entry.szExeFile)) + " " +
                      std::to_string(entry.th32ProcessID));
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return found;
}

class FakeGitWin32 : public ::testing::Test {
 protected:
  testing::ScopedEnv path_{"PATH", path_text(testing::fake_git_dir()) +
                                       testing::path_list_separator() +
                                       read_env("PATH").text.value_or("")};
};

TEST(PlatformWin32, TerminateEndsWithExitCodeOne) {
  testing::ChildProcess child;
  ASSERT_TRUE(is_pid_alive(child.pid()));
  terminate_pid(child.pid());
  EXPECT_EQ(child.reap(), 1);
}

TEST(PlatformWin32, AnEndedProcessIsNotAliveWhileAHandleHoldsIt) {
  // OpenProcess succeeds for as long as any handle keeps the process object, so the id cannot be
  // reused meanwhile; but the process has ended, and a record naming it counts it gone.
  testing::ChildProcess child;
  HANDLE held = ::OpenProcess(SYNCHRONIZE, FALSE, child.pid());
  ASSERT_NE(held, nullptr);
  terminate_pid(child.pid());
  ASSERT_EQ(::WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  HANDLE again = ::OpenProcess(SYNCHRONIZE, FALSE, child.pid());
  EXPECT_NE(again, nullptr) << "the held handle keeps the process object";
  if (again != nullptr) ::CloseHandle(again);
  EXPECT_FALSE(is_pid_alive(child.pid()));
  ::CloseHandle(held);
  child.reap();
}

TEST(PlatformWin32, QuotedCommandLinesSplitBackAsTheOsParsesThem) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\Git\\cmd\\git.exe",
      "-C",
      "C:\\Users\\Jo Smith\\AppData\\Local\\qor",
      "",
      "say \"hi\"",
      "end\\",
      "mid\\\\\"q",
      "\\\\srv\\share\\dir with blank\\",
      "\t",
      "é ü",
  };
  const std::string line = windows_command_line(argv);
  const int size = static_cast<int>(line.size());
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  wide.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, line.data(), size, wide.data(), size)));
  int count = 0;
  LPWSTR* parsed = ::CommandLineToArgvW(wide.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(count), argv.size()) << line;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(path_text(std::filesystem::path(parsed[i])), argv[static_cast<std::size_t>(i)]);
  }
  ::LocalFree(parsed);
}

TEST(PlatformWin32, ASleeperEndedWhileItStartsLeavesNoProcessBehind) {
  // Tests end their sleepers at any moment, often while the sleeper is still starting. Whatever a
  // sleeper started must end with it: under Wine such a process holds CTest's output pipe, and
  // CTest waits for it after the test program has passed and ended. The kills sweep the first
  // few hundred milliseconds of the sleepers' start.
  std::vector<Parent> sleepers;
  for (int wait_ms = 0; wait_ms <= 400; wait_ms += 20) {
    const std::uint64_t started_after = system_time_now();
    testing::ChildProcess sleeper;
    std::this_thread::sleep_for(milliseconds(wait_ms));
    sleeper.kill_and_reap();
    // A sleeper that did not start (reported by ChildProcess) has no children, and its pid of 0
    // would name the parent of every process Wine started from outside, CTest's other tests too.
    if (sleeper.pid() != 0) sleepers.push_back({sleeper.pid(), started_after, system_time_now()});
  }
  std::vector<std::string> left = running_children_of(sleepers);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    left = running_children_of(sleepers);
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "started by the sleepers and still running";
}

TEST_F(FakeGitWin32, AWatchdogThatCannotStartLeavesNoChildAndIsFatal) {
  // The check below sees a running child of this process.
  {
    testing::ChildProcess sleeper;
    ASSERT_FALSE(running_children_of({this_process()}).empty());
  }
  refused_thread_starts = 1;
  testing::expect_fatal(
      [] {
        run_child({"git", "sleep", "60000"}, milliseconds(60000));
      },
      "Failed to start the watchdog thread");
  refused_thread_starts = 0;
  EXPECT_EQ(running_children_of({this_process()}), std::vector<std::string>{});
}

TEST_F(FakeGitWin32, ATimeOutReturnsAtTheLimitWhileAProcessOutsideTheJobHoldsThePipes) {
  // The holder is started here, so it is in no job of the run: ending the job leaves its copies
  // of the child's output handles open, just as when no job could be made at all.
  testing::ChildProcess holder;
  // Were the reads to wait for the pipes' end, the run would last as long as the holder: end it
  // after a while, so that such a fault fails the test instead of hanging it.
  std::promise<void> returned;
  std::thread rescue([&holder, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      terminate_pid(holder.pid());
    }
  });
  const milliseconds limit(5000);
  const auto start = steady_clock::now();
  const ChildRun run = run_child({"git", "lend", std::to_string(holder.pid())}, limit);
  const auto took = steady_clock::now() - start;
  returned.set_value();
  rescue.join();
  EXPECT_EQ(run.out, "lent\n");  // the child did lend its handles before the limit
  EXPECT_TRUE(run.timed_out);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(10));
}

TEST(PlatformWin32, TerminalDetection) {
  // Under the test runner standard output is a pipe or a file, never a console.
  EXPECT_FALSE(stdout_is_terminal());
}

}  // namespace
}  // namespace kiv

// kiv_tests is linked with --wrap=pthread_create on Windows, so every thread start, std::thread's
// included, comes here first; a refused start fails as the system would fail it.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument) {
  int refused = kiv::refused_thread_starts.load();
  while (refused > 0 && !kiv::refused_thread_starts.compare_exchange_weak(refused, refused - 1)) {
  }
  if (refused > 0) return EAGAIN;
  return __real_pthread_create(thread, attributes, start, argument);
}
