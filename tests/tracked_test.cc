// The tracked directory: git's output parsed from text, the seed inspected with real git and
// with fake `git` scripts first on PATH, and tracked summaries read from real files.

#include "common/tracked.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/git.h"
#include "common/home.h"
#include "common/text.h"
#include "seed_fixture.h"
#include "support.h"

namespace kiv {

// Readable failure output for the records compared below.
void PrintTo(const PorcelainEntry& e, std::ostream* os) {
  *os << "{" << e.path << ", " << e.branch.value_or("<none>") << (e.bare ? ", bare" : "")
      << (e.prunable ? ", prunable" : "") << "}";
}

// Enums print as their numbers, with the state as kind/count. Both overloads stay outside the
// unnamed namespace below because GoogleTest finds PrintTo by argument-dependent lookup in the
// record's own namespace.
void PrintTo(const TrackedWorktree& w, std::ostream* os) {
  *os << "{kind " << static_cast<int>(w.kind) << ", id " << w.id << ", branch " << w.branch
      << ", state " << static_cast<int>(w.state.kind) << "/" << w.state.count << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Puts a CR before every LF without looking for one already there, so the input must use plain LF:
// "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n".
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ParseWorktreeList, ReadsBlocksAlikeWithLfAndCrLf) {
  // Eight blocks give seven entries, since the one with a branch but no worktree line is dropped.
  // Blanks after a path are cut while those inside stay. A lone "prunable" counts like one with a
  // reason, but "prunablex" does not. When a key repeats within a block the last one wins, so the
  // final block yields /second with a-2.
  const std::string listing =
      "worktree /home/u/seed\n"
      "bare\n"
      "\n"
      "worktree /home/u/wt/a-7\n"
      "HEAD 0123456789abcdef0123456789abcdef01234567\n"
      "branch refs/heads/a-7\n"
      "\n"
      "worktree /home/u/wt/name with blanks  \n"
      "HEAD 0123456789abcdef0123456789abcdef01234567\n"
      "branch refs/heads/p-x/y-z\n"
      "locked\n"
      "\n"
      "worktree /home/u/wt/gone\n"
      "HEAD 0123456789abcdef0123456789abcdef01234567\n"
      "branch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "worktree /home/u/wt/bare-word\n"
      "detached\n"
      "prunable\n"
      "\n"
      "worktree /home/u/wt/not-prunable\n"
      "prunablex\n"
      "\n"
      "HEAD 0123456789abcdef0123456789abcdef01234567\n"
      "branch refs/heads/no-path\n"
      "\n"
      "worktree /first\n"
      "worktree /second\n"
      "branch refs/heads/a-1\n"
      "branch refs/heads/a-2\n"
      "\n";
  const std::vector<PorcelainEntry> expected = {
      {"/home/u/seed", std::nullopt, true, false},
      {"/home/u/wt/a-7", "refs/heads/a-7", false, false},
      {"/home/u/wt/name with blanks", "refs/heads/p-x/y-z", false, false},
      {"/home/u/wt/gone", "refs/heads/a-gone", false, true},
      {"/home/u/wt/bare-word", std::nullopt, false, true},
      {"/home/u/wt/not-prunable", std::nullopt, false, false},
      {"/second", "refs/heads/a-2", false, false},
  };
  EXPECT_EQ(parse_worktree_list(listing), expected);
  EXPECT_EQ(parse_worktree_list(crlf(listing)), expected);
  EXPECT_TRUE(parse_worktree_list("").empty());
  EXPECT_TRUE(parse_worktree_list("\n\n\n\n").empty());
}

TEST(ClassifyBranch, AgentAndProjectBranchesOnly) {
  struct Case {
    const char* branch;
    std::optional<WorktreeKind> kind;
    const char* id;
  };
  // The prefix is removed once and the rest is the id, slashes included: "a-a-" leaves "a-", and
  // "p-a-1" is project "a-1", not an agent. An empty id is no match. The match is case-sensitive
  // and needs the full refs/heads/ form, so a remote branch or a bare "a-7" is refused.
  const Case cases[] = {
      {"refs/heads/a-7", WorktreeKind::Agent, "7"},
      {"refs/heads/p-web", WorktreeKind::Project, "web"},
      {"refs/heads/a-x/y-z", WorktreeKind::Agent, "x/y-z"},
      {"refs/heads/a-a-", WorktreeKind::Agent, "a-"},
      {"refs/heads/p-a-1", WorktreeKind::Project, "a-1"},
      {"refs/heads/a-", std::nullopt, ""},
      {"refs/heads/p-", std::nullopt, ""},
      {"refs/heads/main", std::nullopt, ""},
      {"refs/heads/A-7", std::nullopt, ""},
      {"refs/remotes/origin/a-7", std::nullopt, ""},
      {"a-7", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const auto got = classify_branch(c.branch);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.kind);
      EXPECT_EQ(got->id, c.id);
    }
  }
}

TEST(ParsePruneDryRun, NamesFromRemovingLines) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // The name starts after the first "worktrees/", which is why a path holding two of them gives
  // "a/worktrees/b", and ends at a colon or at white space, the no-break space included: "x y"
  // gives "x". The colon may be missing, as for "p-2". Blanks around a line and a CR are ignored,
  // but "Removing" must match in case.
  const Case cases[] = {
      {"Removing worktrees/a-7: gitdir file points to non-existent location", {"a-7"}},
      {"Removing worktrees/x y: not a valid directory", {"x"}},
      {"  Removing worktrees/a-1: r  \r\nRemoving worktrees/p-2\r\n", {"a-1", "p-2"}},
      {"Removing worktrees/a\xC2\xA0"
       "b: r",
       {"a"}},
      {"Checking worktrees/x: r\nremoving worktrees/y: r", {}},
      {"Removing worktrees/: empty name", {}},
      {"Removing something else", {}},
      {"Removing /s/worktrees/a/worktrees/b: r", {"a/worktrees/b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_prune_dry_run(c.text), c.names);
  }
}

// ---- inspect_tracked with fake git -----------------------------------------------------------

// A `git` script first on PATH that logs its arguments (one run per line) and answers from
// shell `case` arms given by the test.
class FakeGitHome : public testing::HomeTest {
 protected:
  // Each arm matches the whole argument line joined with blanks, such as "-C /w/a-1 status
  // --porcelain". The log line is written before the case runs, so a command that fails or hangs
  // is still recorded. A command that matches no arm prints nothing and exits with 0.
  void install(const std::string& arms) {
    const fs::path bin = outside() / "bin";
    const std::string script = "#!/bin/sh\necho \"$*\" >> '" + (outside() / "git.log").string() +
                               "'\ncase \"$*\" in\n" + arms + "\nesac\n";
    write_file(bin / "git", script);
    // PATH lookup passes over a file without execute permission and would go on to a real git.
    fs::permissions(bin / "git", fs::perms::owner_all);
    // The old PATH is kept behind the new directory because some arms run sleep, which is a
    // separate program.
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  // A HEAD file alone is enough for the seed to count as initialized; the fake git never opens the
  // directory.
  void make_seed() { write_file(seed_dir() / "HEAD", "ref: refs/heads/main\n"); }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    const std::string text = testing::read_file_or_empty(outside() / "git.log");
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      lines.push_back(text.substr(start, lf - start));
    }
    return lines;
  }
  std::string seed() const { return path_text(seed_dir()); }

 private:
  std::optional<ScopedEnv> path_;
};

TEST_F(FakeGitHome, GitThatCannotStartIsMissingAndNothingElseRuns) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // HEAD exists, yet the status must still report no initialized seed: a git that cannot start
  // ends the inspection first.
  make_seed();
  const TrackedStatus status = inspect_tracked(home());
  EXPECT_TRUE(status.git_missing);
  EXPECT_FALSE(status.seed_initialized);
  EXPECT_TRUE(status.worktrees.empty());
  EXPECT_TRUE(status.orphans.empty());
}

TEST_F(FakeGitHome, NoSeedRunsOnlyTheVersionCommand) {
  // A failing --version still means git is present.
  install("--version) echo broken >&2; exit 1 ;;");
  fs::create_directories(seed_dir());  // a seed directory without HEAD is not initialized
  const TrackedStatus status = inspect_tracked(home());
  EXPECT_FALSE(status.git_missing);
  EXPECT_FALSE(status.seed_initialized);
  EXPECT_EQ(log(), std::vector<std::string>{"--version"});
}

TEST_F(FakeGitHome, CommandsRunInOrderAndFailuresReadAsEmptyOutput) {
  make_seed();
  install(
      "--version) echo 'git version 9' ;;\n"
      "*'worktree list --porcelain')\n"
      "  printf 'worktree %s\\nbare\\n\\n' \"$2\"\n"
      "  printf 'worktree /w/a-1\\nbranch refs/heads/a-1\\n\\n'\n"
      "  printf 'worktree /w/p-2\\nbranch refs/heads/p-2\\n\\n'\n"
      "  printf 'worktree /w/a-3\\nbranch refs/heads/a-3\\n\\n'\n"
      "  printf 'worktree /w/a-4\\nbranch refs/heads/a-4\\n\\n'\n"
      "  printf 'worktree /w/a-5\\nbranch refs/heads/a-5\\n\\n'\n"
      "  printf 'worktree /w/detached\\ndetached\\n\\n'\n"
      "  printf 'worktree /w/main\\nbranch refs/heads/main\\n\\n'\n"
      "  printf 'worktree C:\\\\w\\\\a-9\\\\\\nbranch refs/heads/a-9\\nprunable gone\\n\\n'\n"
      "  printf 'worktree /w/up/..\\nprunable gone\\n\\n'\n"
      "  printf 'worktree C:\\nprunable gone\\n\\n'\n"
      "  printf 'worktree //server/share\\nprunable gone\\n\\n'\n"
      "  printf 'worktree /w/b/.\\nprunable gone\\n' ;;\n"
      "'-C /w/a-1 status --porcelain') printf ' M x\\n\\n?? y\\n?? z\\n' ;;\n"
      "'-C /w/p-2 status --porcelain') echo broken >&2; exit 128 ;;\n"
      "'-C /w/p-2 rev-list --count HEAD') echo ' +5 ' ;;\n"
      "'-C /w/a-3 rev-list --count HEAD') echo 1 ;;\n"
      "'-C /w/a-4 rev-list --count HEAD') echo 12x ;;\n"
      "'-C /w/a-5 status --porcelain') sleep 5 ;;\n"
      "'-C /w/a-5 rev-list --count HEAD') echo 99999999999999999999 ;;\n"
      "*'worktree prune --dry-run --verbose')\n"
      "  echo 'Removing worktrees/a-9: gone'; echo 'Removing worktrees/x: gone'\n"
      "  echo 'Removing worktrees/x: again' ;;\n"
      "*) exit 0 ;;");
  const TrackedStatus status = inspect_tracked(home());
  EXPECT_TRUE(status.seed_initialized);
  EXPECT_FALSE(status.git_missing);
  // a-1 prints three status lines and a blank one, which gives Dirty 3. For the other branches
  // status reads as empty, so the commit count decides, less one: p-2's " +5 " is read as 5 and
  // becomes Local 4, and a-3's 1 becomes 0, the default state. "12x" and a number too large for 64
  // bits also leave the default. Detached, main and prunable entries are left out.
  const std::vector<TrackedWorktree> expected = {
      {{}, "", "", WorktreeKind::Seed},
      {{WorktreeStateKind::Dirty, 3}, "1", "a-1", WorktreeKind::Agent},
      {{WorktreeStateKind::Local, 4}, "2", "p-2", WorktreeKind::Project},
      {{}, "3", "a-3", WorktreeKind::Agent},
      {{}, "4", "a-4", WorktreeKind::Agent},
      {{}, "5", "a-5", WorktreeKind::Agent},
  };
  EXPECT_EQ(status.worktrees, expected);
  // Prunable entries give the last component of their path: a-9 despite the trailing backslash,
  // and b from "/w/b/.". A path ending in "..", a bare drive and a share root give no name. The
  // rehearsal adds x and repeats a-9, but each name is listed once.
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"a-9", "b", "x"}));
  const std::string s = seed();
  // The log fixes the order: version, listing, the worktrees as listed, then the rehearsal. a-1
  // has no rev-list because changes were already found, while p-2 has one because its failed
  // status counts as no changes. The seed entry and the entries left out above cause no command of
  // their own.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "--version",
                       "-C " + s + " worktree list --porcelain",
                       "-C /w/a-1 status --porcelain",
                       "-C /w/p-2 status --porcelain",
                       "-C /w/p-2 rev-list --count HEAD",
                       "-C /w/a-3 status --porcelain",
                       "-C /w/a-3 rev-list --count HEAD",
                       "-C /w/a-4 status --porcelain",
                       "-C /w/a-4 rev-list --count HEAD",
                       "-C /w/a-5 status --porcelain",
                       "-C /w/a-5 rev-list --count HEAD",
                       "-C " + s + " worktree prune --dry-run --verbose",
                   }));
}

TEST_F(FakeGitHome, ListingThatHangsOrPrintsInvalidUtf8) {
  make_seed();
  install(
      "--version) echo 'git version 9' ;;\n"
      "*'worktree list --porcelain') sleep 5 ;;\n"
      "*'worktree prune --dry-run --verbose') printf 'Removing worktrees/a-\\377: r\\n' ;;");
  // The empty listing removes even the seed's own entry, but the rehearsal still runs and supplies
  // the orphan. printf turns \377 into the byte FF, which comes back as U+FFFD, the three bytes EF
  // BF BD.
  const TrackedStatus status = inspect_tracked(home());
  EXPECT_TRUE(status.seed_initialized);
  EXPECT_TRUE(status.worktrees.empty());
  EXPECT_EQ(status.orphans, std::vector<std::string>{"a-\xEF\xBF\xBD"});
}

// ---- inspect_tracked with real git -----------------------------------------------------------

using RealSeed = testing::SeedTest;

TEST_F(RealSeed, NoSeedYet) {
  const TrackedStatus status = inspect_tracked(home());
  EXPECT_FALSE(status.git_missing);
  EXPECT_FALSE(status.seed_initialized);
  EXPECT_TRUE(status.worktrees.empty());
}

TEST_F(RealSeed, SeedWithAgentProjectDetachedAndOrphanWorktrees) {
  make_seed();
  const std::string dirty = add_worktree("a-dirty", "a-dirty");
  for (const char* f : {"one", "two", "three"}) write_file(fs::path(dirty) / f, "x");
  const std::string local = add_worktree("with blank", "a-7");
  // Empty commits leave the working tree clean, so the state comes from the commit count: the
  // seed's one commit plus these three is 4, less one gives Local 3. The id 7 comes from the
  // branch, not from the directory name.
  for (int i = 0; i < 3; ++i) git({"-C", local, "commit", "-q", "--allow-empty", "-m", "c"});
  add_worktree("p-web", "p-web");
  add_worktree("detached", "");
  add_worktree("main-ish", "feature");
  const std::string gone = add_worktree("a-gone", "a-gone");
  // Deleting the directory by hand leaves git's record behind, which is what makes the worktree
  // prunable.
  fs::remove_all(gone);

  const TrackedStatus status = inspect_tracked(home());
  EXPECT_TRUE(status.seed_initialized);
  const std::vector<TrackedWorktree> expected = {
      {{}, "", "", WorktreeKind::Seed},
      {{WorktreeStateKind::Dirty, 3}, "dirty", "a-dirty", WorktreeKind::Agent},
      {{}, "web", "p-web", WorktreeKind::Project},
      {{WorktreeStateKind::Local, 3}, "7", "a-7", WorktreeKind::Agent},
  };
  // git lists the linked worktrees by path: "a-dirty", "p-web", "with blank".
  EXPECT_EQ(status.worktrees, expected);
  EXPECT_EQ(status.orphans, std::vector<std::string>{"a-gone"});
}

// git names a worktree's record after its directory, numbered when that name is taken, so the
// rehearsal is the only source that names the record of the second "dup" once it is deleted.
// git 2.39 prints the rehearsal's lines on standard error.
TEST_F(RealSeed, RehearsalNamesTheRecordOfADeletedWorktree) {
  make_seed();
  add_worktree("one/dup", "a-1");
  fs::remove_all(add_worktree("two/dup", "a-2"));
  // Guards the setup: the expectation below only makes sense if git recorded the second worktree
  // as dup1, so the test stops here otherwise.
  ASSERT_TRUE(fs::is_directory(seed_dir() / "worktrees" / "dup1"));

  const TrackedStatus status = inspect_tracked(home());
  // "dup" from the listing (the deleted directory's last component), "dup1" from the rehearsal.
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"dup", "dup1"}));
}

// ---- load_tracked_summary ----------------------------------------------------------------------

class TrackedSummaryTest : public testing::HomeTest {};

const char* kTrackedRecord =
    R"({"agent_id":"a","last_started":"t1","last_machine_name":"m1","last_project_name":"p1"})";

TEST_F(TrackedSummaryTest, TrackedRecordFirstThenPerchRecord) {
  // A summary built from a perch record names this machine, so the expected value has to be
  // computed at run time.
  const std::string here = machine_name();
  struct Case {
    const char* name;
    std::optional<std::string> tracked;  // tracked record text, none for no file
    std::optional<std::string> perch;    // perch record text, none for no file
    std::optional<TrackedSummary> expected;
  };
  // A tracked record that is malformed or lacks the machine name counts as absent, while a missing
  // project is accepted. The perch record is read more loosely: even null gives a summary, and a
  // start time that is not a string becomes "". Text that is not JSON, is not UTF-8 or begins with
  // a byte-order mark gives none. The project is the first history element if that is a non-empty
  // string; for ["","other"] the second is not tried.
  const std::vector<Case> cases = {
      {"tracked record wins", kTrackedRecord, R"({"started":"s"})",
       TrackedSummary{"t1", "m1", "p1"}},
      {"tracked record without project",
       R"({"agent_id":"a","last_started":"t1","last_machine_name":"m1"})", std::nullopt,
       TrackedSummary{"t1", "m1", std::nullopt}},
      {"perch record with string history", std::nullopt,
       R"({"started":"s2","project_history":["proj","other"]})",
       TrackedSummary{"s2", here, "proj"}},
      {"empty first project", std::nullopt, R"({"started":"s2","project_history":["","other"]})",
       TrackedSummary{"s2", here, std::nullopt}},
      {"object history of an InfoJson", std::nullopt,
       testing::info_json(
           "1", "live",
           R"("project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}])"),
       TrackedSummary{"2026-01-01T00:00:00Z", here, std::nullopt}},
      {"malformed tracked record falls back", "{not json", R"({"started":"s3"})",
       TrackedSummary{"s3", here, std::nullopt}},
      {"tracked record missing a field falls back", R"({"agent_id":"a","last_started":"t"})",
       R"({"started":"s3"})", TrackedSummary{"s3", here, std::nullopt}},
      {"started not a string", std::nullopt, R"({"started":5,"project_history":"p"})",
       TrackedSummary{"", here, std::nullopt}},
      {"null perch record", std::nullopt, "null", TrackedSummary{"", here, std::nullopt}},
      {"perch record not JSON", std::nullopt, "{", std::nullopt},
      {"perch record not UTF-8", std::nullopt, "{\"started\":\"\xff\"}", std::nullopt},
      {"perch record after a byte-order mark", std::nullopt, "\xEF\xBB\xBF{\"started\":\"s\"}",
       std::nullopt},
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without either file, so a record from the previous one cannot answer for
    // it.
    fs::remove_all(tracked_dir() / "agents");
    fs::remove_all(kivery_dir() / "a");
    if (c.tracked) write_file(*tracked_agent_info_path("a"), *c.tracked);
    if (c.perch) write_file(*perch_info_path("a"), *c.perch);
    const auto got = load_tracked_summary(home(), "a");
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->last_started, c.expected->last_started);
      EXPECT_EQ(got->last_machine, c.expected->last_machine);
      EXPECT_EQ(got->last_project, c.expected->last_project);
    }
  }
}

TEST_F(TrackedSummaryTest, IdsThatNameNoAgentReadNothing) {
  // Records where ".." would lead (one level up from "agents" and from the kivery) are ignored.
  write_file(tracked_dir() / "info.json", kTrackedRecord);
  // This one is where "." and the empty id would lead, since both stay in the "agents" directory
  // itself.
  write_file(tracked_dir() / "agents" / "info.json", kTrackedRecord);
  write_file(home() / "info.json", R"({"started":"s"})");
  write_file(kivery_dir() / "info.json", R"({"started":"s"})");
  for (const char* id : {"..", ".", "", "x/..", "a\\b", "c:d"}) {
    SCOPED_TRACE(id);
    // The planted records are well formed, so an id that reached one of them would give a value
    // and fail here.
    EXPECT_FALSE(load_tracked_summary(home(), id).has_value());
  }
}

}  // namespace
}  // namespace kiv
