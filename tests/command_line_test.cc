// Windows's quoting of a command line.

#include "common/command_line.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(CommandLine, WindowsQuoting) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"back\\slash", "back\\slash"},  // no quoting needed: backslashes stay literal
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\tin", "\"tab\tin\""},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(windows_command_line({"git", "-C", "a b", ""}), "git -C \"a b\" \"\"");
}

}  // namespace
}  // namespace kiv
