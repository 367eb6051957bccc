// What only the Windows backend shows: exit code 1 after termination, process objects that stay
// openable while a handle to them is held, and the OS's own parsing of quoted command lines.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "common/command_line.h"
#include "common/platform.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

TEST(PlatformWin32, TerminateEndsWithExitCodeOne) {
  testing::ChildProcess child;
  ASSERT_TRUE(is_pid_alive(child.pid()));
  terminate_pid(child.pid());
  EXPECT_EQ(child.reap(), 1);
}

TEST(PlatformWin32, AnEndedProcessIsAliveWhileAHandleHoldsIt) {
  // OpenProcess succeeds for as long as any handle keeps the process object: the id cannot be
  // reused meanwhile, and a record naming it still counts as alive.
  testing::ChildProcess child;
  HANDLE held = ::OpenProcess(SYNCHRONIZE, FALSE, child.pid());
  ASSERT_NE(held, nullptr);
  terminate_pid(child.pid());
  ASSERT_EQ(::WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(is_pid_alive(child.pid()));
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

TEST(PlatformWin32, TerminalDetection) {
  // Under the test runner standard output is a pipe or a file, never a console.
  EXPECT_FALSE(stdout_is_terminal());
}

}  // namespace
}  // namespace kiv
