// The git runner on real child processes: the installed git, and fake `git` scripts placed
// first on PATH for what real git will not do on demand (hang, fail, print invalid UTF-8).

#include "common/git.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ChildProcess;
using testing::ScopedEnv;
using testing::TempDir;

constexpr milliseconds kRoomy{10000};

// A directory holding one executable `git` script, put first on PATH for the fixture's life.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body)
      : path_("PATH", (temp_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    const fs::path script = temp_.path() / "bin" / "git";
    testing::write_file(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path dir() const { return temp_.path(); }

 private:
  TempDir temp_;
  ScopedEnv path_;
};

// A process is gone when /proc has no entry for it or it is a zombie waiting for its parent
// (a killed grandchild is reparented and reaped by whoever adopts it).
bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::uint32_t read_pid(const fs::path& file) {
  return static_cast<std::uint32_t>(std::stoul(testing::read_file_or_empty(file)));
}

TEST(GitRunner, InstalledGitPrintsItsVersionWithoutTheLineBreak) {
  auto version = run_git({"--version"}, kRoomy);
  if (!version && version.error().kind == GitErrorKind::SpawnFailed) {
    GTEST_SKIP() << "git is not installed";
  }
  ASSERT_TRUE(version.has_value()) << git_error_text(version.error());
  EXPECT_EQ(version->rfind("git version ", 0), 0u) << *version;
  EXPECT_NE(version->back(), '\n');
}

TEST(GitRunner, MissingGitIsSpawnFailed) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto result = run_git({"--version"}, kRoomy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitErrorKind::SpawnFailed);
  EXPECT_EQ(git_error_text(result.error()), "git: spawn failed (binary missing?)");
}

TEST(GitRunner, OutputAndExitCodeAreJudged) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::string out_or_detail;  // success value, or NonzeroExit's stored stderr
    std::string shown;          // displayed error text
  };
  const Case cases[] = {
      {"trims both ends", "printf '  v 1\\n\\n\\n'", true, "v 1", ""},
      {"only white space", "printf ' \\t\\r\\n'", true, "", ""},
      {"nothing at all", "exit 0", true, "", ""},
      {"no-break space trimmed", "printf '\\302\\240x\\342\\200\\251'", true, "x", ""},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\300'", true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       ""},
      {"stderr ignored on success", "echo out; echo noise >&2", true, "out", ""},
      {"nonzero keeps stderr as received", "echo 'fatal: bad thing' >&2; exit 1", false,
       "fatal: bad thing\n", "git: nonzero exit: fatal: bad thing"},
      {"nonzero with invalid UTF-8", "printf ' \\377 \\n' >&2; exit 2", false, " \xEF\xBF\xBD \n",
       "git: nonzero exit: \xEF\xBF\xBD"},
      {"nonzero with no stderr", "echo out; exit 5", false, "", "git: nonzero exit: "},
      {"killed by a signal", "kill -TERM $$", false, "", "git: nonzero exit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGit git(c.script);
    auto result = run_git({"status"}, kRoomy);
    ASSERT_EQ(result.has_value(), c.ok) << (c.ok ? git_error_text(result.error()) : *result);
    if (c.ok) {
      EXPECT_EQ(*result, c.out_or_detail);
    } else {
      EXPECT_EQ(result.error().kind, GitErrorKind::NonzeroExit);
      EXPECT_EQ(result.error().detail, c.out_or_detail);
      EXPECT_EQ(git_error_text(result.error()), c.shown);
    }
  }
}

TEST(GitRunner, ArgumentsArriveOneByOneAndInputIsTheNullDevice) {
  FakeGit git(
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
      "if read line; then printf 'input'; fi\n");
  auto result = run_git({"-C", "/tmp/with space/x", "", "a\"b"}, kRoomy);
  ASSERT_TRUE(result.has_value()) << git_error_text(result.error());
  EXPECT_EQ(*result, "[-C][/tmp/with space/x][][a\"b]");
}

TEST(GitRunner, LargeOutputOnBothPipesDoesNotStall) {
  // 1 MiB on each pipe: far more than a pipe buffer, so reading one at a time would deadlock.
  FakeGit git(
      "head -c 1048576 /dev/zero | tr '\\0' e >&2 & head -c 1048576 /dev/zero | tr '\\0' "
      "o\nwait\n");
  auto result = run_git({}, kRoomy);
  ASSERT_TRUE(result.has_value()) << git_error_text(result.error());
  EXPECT_EQ(result->size(), 1048576u);
}

TEST(GitRunner, HangingGitAndWhatItStartedAreGoneWhenTheCallReturns) {
  FakeGit git(
      "sleep 30 &\n"
      "echo $! > \"$1/grandchild\"\n"
      "echo $$ > \"$1/git\"\n"
      "echo partial\n"
      "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_git({git.dir().string()}, milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
  EXPECT_EQ(git_error_text(result.error()), "git: timed out");
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_TRUE(process_gone(read_pid(git.dir() / "git")));
  // The group was killed before the call returned; the grandchild's death is asynchronous, so
  // it gets a moment (it would otherwise live for 30 s).
  const std::uint32_t grandchild = read_pid(git.dir() / "grandchild");
  for (int i = 0; i < 200 && !process_gone(grandchild); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(GitRunner, TimeoutWinsOverTheExitCode) {
  // The script would exit 3 after the limit; it is killed at the limit and the run is TimedOut.
  FakeGit git("echo doomed >&2\nsleep 2\nexit 3\n");
  auto result = run_git({}, milliseconds(100));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
}

TEST(GitRunner, ProcessOutsideTheGroupHoldingTheOutputDoesNotHoldUpTheCall) {
  // setsid puts the grandchild beyond the group kill; the call must still end at the limit.
  FakeGit git("setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 30' sh \"$1\" &\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_git({git.dir().string()}, milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 100 && !fs::exists(git.dir() / "escaped"); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const std::uint32_t escaped = read_pid(git.dir() / "escaped");
  terminate_pid(escaped);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
  EXPECT_LT(took, milliseconds(3000));
}

TEST(GitRunner, RunsEndingRightAtTheLimitLeaveNoStraySignal) {
  // Limits from 0 to 4 ms straddle the life of a script that exits at once, so the watchdog
  // fires before, during and after the exit. Neighbouring processes (started before and during
  // the runs) must survive, and every run must be judged either way, never as a crash.
  FakeGit git("exit 0\n");
  std::vector<std::unique_ptr<ChildProcess>> neighbours;
  int ok = 0, timed_out = 0;
  for (int i = 0; i < 150; ++i) {
    if (i % 10 == 0) neighbours.push_back(std::make_unique<ChildProcess>());
    auto result = run_git({}, milliseconds(i % 5));
    if (result.has_value()) {
      ++ok;
    } else {
      ASSERT_EQ(result.error().kind, GitErrorKind::TimedOut) << git_error_text(result.error());
      ++timed_out;
    }
  }
  for (const auto& n : neighbours) EXPECT_TRUE(is_pid_alive(n->pid())) << n->pid();
  EXPECT_EQ(ok + timed_out, 150);
  EXPECT_GT(timed_out, 0);  // the 0 ms limit always fires
}

}  // namespace
}  // namespace kiv
