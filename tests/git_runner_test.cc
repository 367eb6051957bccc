// The git runner against the fake git (fake_git.cc), so that its judgement of a run is checked
// on every OS, Windows under Wine included, where no real git is reachable.

#include <gtest/gtest.h>

#include <chrono>

#include "common/environment.h"
#include "common/git.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

class GitRunnerFake : public ::testing::Test {
 protected:
  testing::ScopedEnv path_{"PATH", path_text(testing::fake_git_dir()) +
                                       testing::path_list_separator() +
                                       read_env("PATH").text.value_or("")};
};

TEST(GitRunnerAnyOs, NoGitOnTheSearchPathIsSpawnFailed) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", path_text(empty.path()));
  const auto result = run_git({"--version"}, milliseconds(5000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::SpawnFailed);
  EXPECT_EQ(git_error_text(result.error()), "git: spawn failed (binary missing?)");
}

TEST_F(GitRunnerFake, JudgesOutputExitCodeAndTime) {
  auto result = run_git({"--version"}, milliseconds(10000));
  ASSERT_TRUE(result) << git_error_text(result.error());
  EXPECT_EQ(*result, "git version 2.0.0.fake");

  result = run_git({"out", "  \n padded \t\n\n"}, milliseconds(10000));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "padded");

  result = run_git({"fail", "1", "fatal: no\n"}, milliseconds(10000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::NonzeroExit);
  EXPECT_EQ(result.error().detail, "fatal: no\n");
  EXPECT_EQ(git_error_text(result.error()), "git: nonzero exit: fatal: no");

  // Exiting 3 only after the limit: the run is TimedOut, not NonzeroExit.
  const auto start = std::chrono::steady_clock::now();
  result = run_git({"sleep", "30000", "3"}, milliseconds(500));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
  EXPECT_EQ(git_error_text(result.error()), "git: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
}

TEST_F(GitRunnerFake, ADirectoryWithBlanksIsOneArgument) {
  const auto result =
      run_git({"args", "-C", "C:\\Users\\Jo Smith\\AppData\\Local\\qor\\morviks\\tracked\\seed",
               "worktree", "list"},
              milliseconds(10000));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            "-C\nC:\\Users\\Jo Smith\\AppData\\Local\\qor\\morviks\\tracked\\seed\nworktree\nlist");
}

}  // namespace
}  // namespace kiv
