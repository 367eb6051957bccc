// Child runs of a program found on the search path, driven through the fake git.

#include "common/child_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the fake git (see fake_git.cc) by bare name, found first on the search path.
class FakeGit : public ::testing::Test {
 protected:
  FakeGit()
      : path_("PATH", path_text(testing::fake_git_dir()) + testing::path_list_separator() +
                          read_env("PATH").text.value_or("")) {}

 private:
  testing::ScopedEnv path_;
};

TEST_F(FakeGit, OutputAndExitCode) {
  ChildRun run = run_child({"git", "--version"}, milliseconds(10000));
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_FALSE(run.io_error);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "git version 2.0.0.fake\n");
  EXPECT_EQ(run.err, "");

  run = run_child({"git", "fail", "3", "fatal: not a git repository\n"}, std::nullopt);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "fatal: not a git repository\n");

  // Standard input is the null device: the child reads nothing and does not wait.
  run = run_child({"git", "stdin"}, milliseconds(10000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "0\n");
}

TEST_F(FakeGit, ArgumentsArriveAsTheyWere) {
  const std::vector<std::string> arguments = {
      "-C",
      "C:\\Users\\Jo Smith\\qor home",
      "",
      "a\"b",
      "\\\\server\\share\\",
      "tab\there",
      "trailing\\",
      "x\\\"y",
      "  two  ",
      "%PATH%",
  };
  std::vector<std::string> argv = {"git", "args"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ChildRun run = run_child(argv, milliseconds(10000));
  ASSERT_TRUE(run.started);
  std::string expected;
  for (const auto& a : arguments) expected += a + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST_F(FakeGit, BothPipesAreDrainedTogether) {
  // Far more than a pipe holds, on both streams: reading one after the other would stall.
  const ChildRun run = run_child({"git", "flood", "3000000"}, milliseconds(20000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.size(), 3000000u);
  EXPECT_EQ(run.err.size(), 3000000u);
}

TEST_F(FakeGit, TimeLimitEndsTheChildAndWhatItStarted) {
  auto start = steady_clock::now();
  ChildRun run = run_child({"git", "sleep", "60000", "0"}, milliseconds(500));
  EXPECT_TRUE(run.timed_out);
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));

  // A grandchild holding the output pipes is ended too, or the run would last a minute.
  start = steady_clock::now();
  run = run_child({"git", "grandchild", "60000"}, milliseconds(1500));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(steady_clock::now() - start, milliseconds(20000));
}

TEST_F(FakeGit, AChildThatEndsInTimeIsNotTimedOut) {
  const ChildRun run = run_child({"git", "sleep", "50", "4"}, milliseconds(10000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 4);
}

TEST(Platform, MissingProgramIsNotStarted) {
  EXPECT_FALSE(run_child({"kiv-no-such-program-xyz"}, milliseconds(500)).started);
  EXPECT_FALSE(run_child({"kiv-no-such-program-xyz", "a b"}, std::nullopt).started);
  EXPECT_FALSE(run_child({}, std::nullopt).started);
}

}  // namespace
}  // namespace kiv
