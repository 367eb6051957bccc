#pragma once
// A temporary home with a real seed repository: a bare repository with one commit on main, and
// worktrees of it made as the agent commands would. Skips when git is not installed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/git.h"
#include "common/home.h"
#include "common/text.h"
#include "support.h"

namespace kiv::testing {

class SeedTest : public HomeTest {
 protected:
  void SetUp() override {
    auto version = run_git({"--version"}, std::chrono::seconds(20));
    if (!version && version.error().kind == GitErrorKind::SpawnFailed) {
      GTEST_SKIP() << "git is not installed";
    }
  }

  // Runs real git for the fixture; the runner under test is the simplest correct way to do it.
  static std::string git(const std::vector<std::string>& args) {
    auto result = run_git(args, std::chrono::seconds(20));
    EXPECT_TRUE(result.has_value()) << git_error_text(result.error());
    return result.has_value() ? *result : std::string();
  }

  void make_seed() {
    seed_ = path_text(seed_dir());
    git({"init", "-q", "--bare", seed_});
    const std::string tree = git({"-C", seed_, "mktree"});
    const std::string commit = git({"-C", seed_, "commit-tree", tree, "-m", "init"});
    git({"-C", seed_, "update-ref", "refs/heads/main", commit});
    git({"-C", seed_, "symbolic-ref", "HEAD", "refs/heads/main"});
  }

  // A worktree outside the home on a new branch, or detached when `branch` is empty.
  std::string add_worktree(const std::string& name, const std::string& branch) {
    const std::string path = path_text(outside() / "wt" / name);
    if (branch.empty()) {
      git({"-C", seed_, "worktree", "add", "-q", "--detach", path, "main"});
    } else {
      git({"-C", seed_, "worktree", "add", "-q", "-b", branch, path, "main"});
    }
    return path;
  }

  std::string seed_ = path_text(seed_dir());

 private:
  // Commits need an identity, and the machine's git configuration must not leak in.
  ScopedEnv author_{"GIT_AUTHOR_NAME", "t"};
  ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "t"};
  ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", "t@example.invalid"};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

}  // namespace kiv::testing
