// What only POSIX has: signals, and environment values that are bytes rather than Unicode.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "common/platform.h"
#include "support.h"

namespace kiv {
namespace {

TEST(PlatformPosix, TerminateSendsSigkill) {
  testing::ChildProcess child;
  terminate_pid(child.pid());
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(PlatformPosix, EnvironmentBytesThatAreNotUtf8) {
  testing::ScopedEnv bad("KIV_TEST_BAD", "\xFF");
  EXPECT_TRUE(read_env("KIV_TEST_BAD").present);
  EXPECT_FALSE(read_env("KIV_TEST_BAD").text);
}

TEST(PlatformPosix, ChildEndedBySignalHasNoExitCode) {
  const ChildRun run = run_child({"sh", "-c", "kill -9 $$"}, std::nullopt);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, -1);
}

}  // namespace
}  // namespace kiv
