// The doctor on a temporary home with real parts: perches with live and dead processes, pid
// files, a registry with a live listener, a refusing port and a dead pid, spools at and past
// their limits, and a real seed repository.

#include "kiv/doctor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/git.h"
#include "common/home.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/tracked.h"
#include "seed_fixture.h"
#include "sql_rows.h"
#include "support.h"
#include "tcp_listener.h"

namespace kiv {

void PrintTo(const CheckRow& row, std::ostream* os) {
  *os << "{" << row.name << " | " << status_text(row.status) << " | " << row.detail
      << (row.repairable ? " | repairable}" : "}");
}

bool operator==(const CheckRow& a, const CheckRow& b) {
  return a.name == b.name && a.detail == b.detail && a.status == b.status &&
         a.repairable == b.repairable;
}

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<CheckRow>;
using testing::ChildProcess;
using testing::info_json;
using testing::ScopedEnv;
using testing::write_file;

constexpr CheckStatus kPass = CheckStatus::Pass;
constexpr CheckStatus kWarn = CheckStatus::Warn;
constexpr CheckStatus kFail = CheckStatus::Fail;

std::string pid_json(std::uint32_t pid) {
  return std::to_string(pid);
}

// Makes a directory's entries impossible to delete for the object's life: read-only for a
// normal user, the immutable flag for root (who ignores permissions). Skips when neither works.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      mode_ = Mode::ReadOnly;
      return;
    }
    if (set_immutable(true)) mode_ = Mode::Immutable;
  }
  ~Undeletable() {
    if (mode_ == Mode::ReadOnly) fs::permissions(dir_, fs::perms::owner_all);
    if (mode_ == Mode::Immutable) set_immutable(false);
  }
  bool active() const { return mode_ != Mode::None; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  enum class Mode { None, ReadOnly, Immutable };
  fs::path dir_;
  Mode mode_ = Mode::None;
};

class DoctorTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  // A perch directory with an optional record and an optional ready marker.
  fs::path perch(const std::string& id, std::optional<std::string> info, bool ready) {
    const fs::path dir = kivery / id;
    fs::create_directories(dir);
    if (info) write_file(dir / "info.json", *info);
    if (ready) write_file(dir / "ready", "");
    return dir;
  }
};

// ---- rows into the report ------------------------------------------------------------------

TEST(ToDoctorOutcome, CountsEachStatusAndKeepsTheOrder) {
  EXPECT_EQ(to_json(to_doctor_outcome({})),
            R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
  const DoctorOutcome outcome = to_doctor_outcome(
      {{"a", "1", kPass}, {"b", "2", kWarn}, {"b", "2", kWarn}, {"c", "3", kFail}});
  EXPECT_EQ(
      to_json(outcome),
      R"({"checks":[{"name":"a","status":"pass","detail":"1"},{"name":"b","status":"warn","detail":"2"},)"
      R"({"name":"b","status":"warn","detail":"2"},{"name":"c","status":"fail","detail":"3"}],)"
      R"("pass_count":1,"warn_count":2,"fail_count":1})");
}

// ---- check 1 and 2 ----------------------------------------------------------------------------

TEST_F(DoctorTest, HomeLayoutNamesWhatIsMissingInOrder) {
  fs::remove_all(home() / "kivery");
  EXPECT_EQ(check_home_layout(home(), false),
            (CheckRow{"qor layout", "missing: kivery, morviks/tracked, pulses, status, logs_latest",
                      kFail}));
  fs::create_directories(home() / "kivery");
  write_file(home() / "pulses", "a file counts too");
  fs::create_directories(home() / "morviks" / "tracked");
  EXPECT_EQ(check_home_layout(home(), false),
            (CheckRow{"qor layout", "missing: status, logs_latest", kFail}));
  fs::create_directories(home() / "status");
  fs::create_directories(home() / "logs_latest");
  EXPECT_EQ(check_home_layout(home(), false),
            (CheckRow{"qor layout", "all subdirectories present at " + home().string(), kPass}));
  // The check creates nothing; finding the home creates only the home.
  fs::remove_all(home());
  EXPECT_EQ(check_home_layout(qor_home(), false).status, kFail);
  EXPECT_TRUE(fs::is_directory(home()));
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST(EnvVars, SetMeansPresentWithValidText) {
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
  struct Case {
    std::optional<std::string> kiv, live;
    CheckRow row;
  };
  const Case cases[] = {
      {"a", "b", {"env vars", "$KIV and $LIVE both set", kPass}},
      {"", "", {"env vars", "$KIV and $LIVE both set", kPass}},
      {std::nullopt, std::nullopt, {"env vars", "missing: $KIV, $LIVE" + hint, kWarn}},
      {"a", std::nullopt, {"env vars", "missing: $LIVE" + hint, kWarn}},
      {std::nullopt, "b", {"env vars", "missing: $KIV" + hint, kWarn}},
      {"\xff", "b", {"env vars", "missing: $KIV" + hint, kWarn}},
  };
  for (const auto& c : cases) {
    ScopedEnv kiv("KIV", c.kiv), live("LIVE", c.live);
    EXPECT_EQ(check_env_vars(), c.row);
  }
}

// ---- check 3 ----------------------------------------------------------------------------------

TEST_F(DoctorTest, StalePerchesAreReportedAndRepairedOnlyWithFix) {
  ChildProcess live, parent;
  const std::uint32_t dead = testing::dead_pid();
  perch("alive", info_json(pid_json(live.pid()), "live"), true);
  perch("parent-alive",
        info_json(pid_json(dead), "live", "\"parent_pid\":" + pid_json(parent.pid())), true);
  const fs::path stale = perch("stale", info_json(pid_json(dead), "live"), true);
  const fs::path no_record = perch("no-record", std::nullopt, true);
  perch("text-pid", info_json("\"123\"", "live"), false);  // no ready marker: not looked at
  write_file(kivery / "ready", "");                        // a file, not a perch

  auto rows = check_stale_perches(kivery, false);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (Rows{{"perch:no-record", "stale (pid + parent_pid dead)", kWarn, true},
                        {"perch:stale", "stale (pid + parent_pid dead)", kWarn, true}}));
  EXPECT_TRUE(fs::exists(stale / "ready"));
  EXPECT_TRUE(fs::exists(no_record / "ready"));

  rows = check_stale_perches(kivery, true);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (Rows{{"perch:no-record", "stale -- removed ready file", kWarn},
                        {"perch:stale", "stale -- removed ready file", kWarn}}));
  EXPECT_FALSE(fs::exists(stale / "ready"));
  EXPECT_FALSE(fs::exists(no_record / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "alive" / "ready"));

  EXPECT_EQ(check_stale_perches(kivery, true),
            (Rows{{"stale perches", "2 active, 0 stale", kPass}}));
}

// What a join killed while it wrote its record, ".join" or ready marker left: reported, and
// removed with --fix; the new file of a writer that still runs is its own and stays, and so
// does a file of that name pattern for any other entry.
TEST_F(DoctorTest, TemporaryFilesOfAKilledJoinAreRemovedOnlyWithFix) {
  ChildProcess live;
  const std::string dead = std::to_string(testing::dead_pid());
  const fs::path dir = perch("killed", std::nullopt, false);
  const std::vector<std::string> left = {".info.json.tmp-" + dead + "-0",
                                         ".join.tmp-" + dead + "-3", ".ready.tmp-" + dead + "-1"};
  const std::vector<std::string> kept = {".info.json.tmp-" + std::to_string(live.pid()) + "-0",
                                         ".has-messages.tmp-" + dead + "-0", "info.json"};
  for (const auto& name : left) write_file(dir / name, "{");
  for (const auto& name : kept) write_file(dir / name, "{");

  EXPECT_EQ(check_stale_perches(kivery, false),
            (Rows{{"perch:killed", "3 temporary files of a killed join", kWarn, true}}));
  for (const auto& name : left) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(check_stale_perches(kivery, true),
            (Rows{{"perch:killed", "3 temporary files of a killed join -- removed", kWarn}}));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(check_stale_perches(kivery, false),
            (Rows{{"stale perches", "0 active, 0 stale", kPass}}));
}

TEST_F(DoctorTest, ReadyMarkerThatCannotBeRemovedIsNotReportedAsRemoved) {
  // Any entry named "ready" is a marker; a directory with content cannot be deleted as a file.
  const fs::path dir = perch("stuck", std::nullopt, false);
  write_file(dir / "ready" / "inside", "");
  const Rows rows = check_stale_perches(kivery, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "perch:stuck");
  EXPECT_EQ(rows[0].status, kWarn);
  EXPECT_EQ(rows[0].detail, "stale -- could not remove ready file: Directory not empty");
  EXPECT_TRUE(fs::exists(dir / "ready"));
}

TEST_F(DoctorTest, EmptyOrUnreadableKivery) {
  EXPECT_EQ(check_stale_perches(kivery, false),
            (Rows{{"stale perches", "0 active, 0 stale", kPass}}));
  EXPECT_EQ(check_spool_capacity(kivery),
            (Rows{{"spool capacity", "all spools within limits", kPass}}));
  fs::remove_all(kivery);
  write_file(kivery, "not a directory");
  // Not a warning: which perches are stale is not known.
  EXPECT_EQ(check_stale_perches(kivery, false),
            (Rows{{"stale perches",
                   "cannot read the kivery " + kivery.string() + ": Not a directory", kFail}}));
  EXPECT_EQ(check_spool_capacity(kivery), Rows{});
}

// ---- check 5 ----------------------------------------------------------------------------------

TEST_F(DoctorTest, PidFilesByTheirContent) {
  ChildProcess live;
  const std::uint32_t dead = testing::dead_pid();
  const fs::path status = status_dir();
  const std::string d = std::to_string(dead);
  struct File {
    const char* name;
    std::string content;
    bool dead_row;  // reported (and with fix removed)
  };
  const std::vector<File> files = {
      {".morvik-wrapper-live.pid", " " + std::to_string(live.pid()) + "\r\n", false},
      {".morvik-wrapper-plus.pid", "+" + std::to_string(live.pid()), false},
      {".morvik-wrapper-dead.pid", "\t" + d + "\n", true},
      {".morvik-wrapper-.pid", d, true},
      {".morvik-wrapper-99.pid", "+" + d, true},
      {".morvik-wrapper-minus.pid", "-" + d, false},
      {".morvik-wrapper-letters.pid", "12ab", false},
      {".morvik-wrapper-empty.pid", "  \n", false},
      {".morvik-wrapper-big.pid", "4294967296", false},
      {".morvik-wrapper-utf.pid", d + "\xff", false},
      {"morvik-wrapper-nodot.pid", d, false},
      {".morvik-wrapper-x.txt", d, false},
  };
  for (const auto& f : files) write_file(status / f.name, f.content);
  fs::create_directories(status / ".morvik-wrapper-dir.pid");

  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix);
    auto rows = check_pid_files(status_dir(), fix);
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
    const std::string suffix = fix ? " -- removed" : "";
    EXPECT_EQ(rows,
              (Rows{{"pid:.morvik-wrapper-.pid", "dead pid " + d + suffix, kWarn, !fix},
                    {"pid:.morvik-wrapper-99.pid", "dead pid " + d + suffix, kWarn, !fix},
                    {"pid:.morvik-wrapper-dead.pid", "dead pid " + d + suffix, kWarn, !fix}}));
    for (const auto& f : files)
      EXPECT_EQ(fs::exists(status / f.name), !(fix && f.dead_row)) << f.name;
  }
  EXPECT_EQ(check_pid_files(status_dir(), true),
            (Rows{{"pid files", "2 wrapper pid files, all alive", kPass}}));
}

TEST_F(DoctorTest, PidFilesEmptyUnreadableOrUndeletable) {
  EXPECT_EQ(check_pid_files(status_dir(), false),
            (Rows{{"pid files", "0 wrapper pid files, all alive", kPass}}));
  const fs::path status = status_dir();
  const std::string d = std::to_string(testing::dead_pid());
  write_file(status / ".morvik-wrapper-1.pid", d);
  {
    Undeletable guard(status);
    if (!guard.active()) GTEST_SKIP() << "cannot make a directory undeletable here";
    const Rows rows = check_pid_files(status_dir(), true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail.rfind("dead pid " + d + " -- could not remove: ", 0), 0u)
        << rows[0].detail;
    EXPECT_GT(rows[0].detail.size(), ("dead pid " + d + " -- could not remove: ").size());
  }
  EXPECT_TRUE(fs::exists(status / ".morvik-wrapper-1.pid"));
  fs::remove_all(status);
  write_file(status, "not a directory");
  EXPECT_EQ(check_pid_files(status_dir(), false), Rows{});
}

// ---- check 4 ----------------------------------------------------------------------------------

class RegistryCheck : public DoctorTest {
 protected:
  fs::path file = kivery / ".registry";

  void add_rows(const std::string& values) {
    ASSERT_TRUE(open_registry(kivery));
    testing::sql_exec(file,
                      ("INSERT INTO agents (id, address, pid, started) VALUES " + values).c_str());
  }
  std::vector<std::vector<std::string>> ids() const {
    return testing::sql_rows(file, "SELECT id FROM agents ORDER BY id");
  }
};

TEST_F(RegistryCheck, WithoutUsableTable) {
  EXPECT_EQ(check_registry(kivery, true),
            (CheckRow{"registry", "no registry database (normal if never used TCP)", kPass}));
  EXPECT_FALSE(fs::exists(file));

  write_file(file, "");
  EXPECT_EQ(check_registry(kivery, true),
            (CheckRow{"registry", "empty registry (no agents table)", kPass}));
  EXPECT_EQ(fs::file_size(file), 0u);  // the table is not created

  write_file(file, "this is not a database, just some text that is long enough to matter");
  EXPECT_EQ(check_registry(kivery, false),
            (CheckRow{"registry", "empty registry (no agents table)", kPass}));

  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(check_registry(kivery, false),
            (CheckRow{"registry", "cannot open registry: unable to open database file", kFail}));
}

TEST_F(RegistryCheck, RowsAreProbedByPidAndAddress) {
  ChildProcess live;
  const std::uint32_t dead = testing::dead_pid();
  const std::string refused = "127.0.0.1:" + std::to_string(testing::refused_port());
  testing::TcpListener listener(8);
  const std::string lp = pid_json(live.pid());
  struct Case {
    const char* name;
    std::string rows;  // VALUES of the agents rows; empty for an empty table
    CheckRow without_fix;
    std::string fixed_detail;  // detail with fix
    std::vector<std::vector<std::string>> ids_after_fix;
  };
  const std::vector<Case> cases = {
      {"no rows", "", {"registry", "no entries", kPass}, "no entries", {}},
      {"only unreadable rows",
       "('big', '" + listener.address() + "', 4294967296, 't'), ('neg', '" + listener.address() +
           "', -1, 't'), ('txt', '" + listener.address() + "', 'x', 't')",
       {"registry", "no entries", kPass},
       "no entries",
       {{"big"}, {"neg"}, {"txt"}}},
      {"healthy",
       "('a', '" + listener.address() + "', " + lp + ", 't')",
       {"registry", "1 entries, all healthy", kPass},
       "1 entries, all healthy",
       {{"a"}}},
      {"dead pid",
       "('a', '" + listener.address() + "', " + pid_json(dead) + ", 't')",
       {"registry", "0 alive, 1 stale", kWarn, true},
       "0 alive, 1 stale -- cleaned",
       {}},
      {"refusing port",
       "('a', '" + refused + "', " + lp + ", 't')",
       {"registry", "0 alive, 1 stale", kWarn, true},
       "0 alive, 1 stale -- cleaned",
       {{"a"}}},
      {"host name",
       "('a', 'localhost:" + std::to_string(listener.port()) + "', " + lp + ", 't')",
       {"registry", "0 alive, 1 stale", kWarn, true},
       "0 alive, 1 stale -- cleaned",
       {{"a"}}},
      {"mixed",
       "('h', '" + listener.address() + "', " + lp + ", 't'), ('d', '" + refused + "', " +
           pid_json(dead) + ", 't'), ('r', '[::1]:" + std::to_string(testing::refused_port()) +
           "', " + lp + ", 't')",
       {"registry", "1 alive, 2 stale", kWarn, true},
       "1 alive, 2 stale -- cleaned",
       {{"h"}, {"r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    ASSERT_TRUE(open_registry(kivery));
    if (!c.rows.empty()) add_rows(c.rows);
    const auto before = ids();
    EXPECT_EQ(check_registry(kivery, false), c.without_fix);
    EXPECT_EQ(ids(), before);
    const CheckRow fixed = check_registry(kivery, true);
    EXPECT_EQ(fixed.detail, c.fixed_detail);
    EXPECT_EQ(fixed.status, c.without_fix.status);
    EXPECT_EQ(ids(), c.ids_after_fix);
  }
}

TEST_F(RegistryCheck, FixWithoutStaleRowsDoesNotSweep) {
  // A sweep opens the registry in WAL mode, which would stay recorded in the file.
  ChildProcess live;
  testing::TcpListener listener;
  testing::sql_exec(file,
                    "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                    "pid INTEGER NOT NULL, started TEXT NOT NULL)");
  testing::sql_exec(file, ("INSERT INTO agents VALUES ('a', '" + listener.address() + "', " +
                           pid_json(live.pid()) + ", 't')")
                              .c_str());
  EXPECT_EQ(check_registry(kivery, true), (CheckRow{"registry", "1 entries, all healthy", kPass}));
  EXPECT_EQ(testing::sql_rows(file, "PRAGMA journal_mode"),
            (std::vector<std::vector<std::string>>{{"delete"}}));
}

TEST_F(RegistryCheck, FailedSweepIsNotReportedAsCleaned) {
  // A view reads like the table, but the sweep cannot delete from it.
  testing::sql_exec(file, ("CREATE VIEW agents AS SELECT 'a' AS id, '127.0.0.1:1' AS address, " +
                           pid_json(testing::dead_pid()) + " AS pid, 't' AS started")
                              .c_str());
  const CheckRow row = check_registry(kivery, true);
  EXPECT_EQ(row.status, kWarn);
  EXPECT_EQ(row.detail.rfind("0 alive, 1 stale -- could not clean: ", 0), 0u) << row.detail;
  EXPECT_NE(row.detail.find("view"), std::string::npos) << row.detail;
}

// ---- check 6 ----------------------------------------------------------------------------------

TEST_F(DoctorTest, SpoolsAtAndPastTheLimits) {
  struct Case {
    const char* id;
    int messages;        // messages of empty bodies
    std::size_t body;    // plus one message of this many characters, when not 0
    const char* detail;  // nullptr: within the limits
  };
  const Case cases[] = {
      {"at-count", 100, 0, nullptr},
      {"at-length", 0, 512000, nullptr},
      {"at-both", 99, 512000, nullptr},
      {"past-count", 101, 0, "101 messages, 0KB -- consider draining"},
      {"past-length", 0, 512001, "1 messages, 500KB -- consider draining"},
      {"half-down", 0, 512512, "1 messages, 500KB -- consider draining"},
      {"half-up", 0, 513536, "1 messages, 502KB -- consider draining"},
      {"example", 149, 204800, "150 messages, 200KB -- consider draining"},
  };
  Rows expected;
  for (const auto& c : cases) {
    if (c.body > 0) {
      ASSERT_TRUE(enqueue_message(c.id, "f", std::string(c.body, 'x'), kivery));
    }
    ASSERT_TRUE(open_spool(c.id, kivery));
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(c.messages) +
        ") INSERT INTO messages (from_id, body, created_at) SELECT 'f', '', 0 FROM n";
    if (c.messages > 0) testing::sql_exec(kivery / c.id / "spool.db", fill.c_str());
    if (c.detail) expected.push_back({std::string("spool:") + c.id, c.detail, kWarn});
  }
  fs::create_directories(kivery / "fresh");                // gets an empty spool
  fs::create_directories(kivery / "broken" / "spool.db");  // cannot be opened: passed over
  fs::create_directories(kivery / std::string("bad\xff"
                                              "name"));  // no perch id: left alone
  write_file(kivery / "file", "");

  auto rows = check_spool_capacity(kivery);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(fs::exists(kivery / "fresh" / "spool.db"));
  EXPECT_FALSE(fs::exists(kivery /
                          std::string("bad\xff"
                                      "name") /
                          "spool.db"));
  EXPECT_FALSE(fs::exists(kivery / "bad\xEF\xBF\xBDname"));
}

// ---- check 7 ----------------------------------------------------------------------------------

class TrackedCheck : public testing::SeedTest {
 private:
  ScopedEnv computer_{"COMPUTERNAME", "BOX"};
};

TEST_F(TrackedCheck, GitMissingOrNoSeed) {
  {
    testing::TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(check_tracked_state(home(), true),
              (Rows{{"tracked",
                     "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                     kFail}}));
  }
  EXPECT_EQ(
      check_tracked_state(home(), true),
      (Rows{{"tracked", "not yet initialized (will auto-init on first commune/signoff)", kPass}}));
  make_seed();
  EXPECT_EQ(check_tracked_state(home(), true),
            (Rows{{"tracked", "seed initialized at " + seed_, kPass}}));
}

TEST_F(TrackedCheck, WorktreeRowsWithSummariesAndOrphans) {
  make_seed();
  const std::string dirty = add_worktree("a-7", "a-7");
  for (const char* f : {"one", "two", "three"}) write_file(fs::path(dirty) / f, "x");
  const std::string local = add_worktree("b-8", "a-8");
  for (int i = 0; i < 2; ++i) git({"-C", local, "commit", "-q", "--allow-empty", "-m", "c"});
  add_worktree("c-9", "a-9");  // clean, and no record of either kind
  add_worktree("d-web", "p-web");
  fs::remove_all(add_worktree("x-gone-1", "a-gone-1"));
  fs::remove_all(add_worktree("x-gone-2", "p-gone-2"));
  write_file(*tracked_agent_info_path("7"),
             R"({"agent_id":"7","last_started":"t7","last_machine_name":"m7",)"
             R"("last_project_name":"proj"})");
  write_file(*perch_info_path("8"), R"({"started":"s8"})");
  write_file(*tracked_agent_info_path("web"),
             R"({"agent_id":"web","last_started":"t","last_machine_name":"m"})");

  const Rows rows = {
      {"tracked", "seed initialized at " + seed_, kPass},
      {"tracked:agent:7", "7 \xE2\x86\x92 a-7 \xE2\x86\x92 dirty (3 modified)", kWarn},
      {"tracked", "  last_started=t7, last_machine=m7, last_project=proj", kPass},
      {"tracked", "  path=" + path_text(*tracked_agent_info_path("7")), kPass},
      {"tracked:agent:8", "8 \xE2\x86\x92 a-8 \xE2\x86\x92 2 local", kPass},
      {"tracked", "  last_started=s8, last_machine=BOX, last_project=-", kPass},
      {"tracked", "  path=" + path_text(*tracked_agent_info_path("8")), kPass},
      {"tracked:agent:9", "9 \xE2\x86\x92 a-9 \xE2\x86\x92 clean", kPass},
      {"tracked:project:web", "web \xE2\x86\x92 p-web \xE2\x86\x92 clean", kPass},
      {"tracked", "orphan worktree at seed/worktrees/x-gone-1 (run --fix to prune)", kWarn, true},
      {"tracked", "orphan worktree at seed/worktrees/x-gone-2 (run --fix to prune)", kWarn, true},
  };
  EXPECT_EQ(check_tracked_state(home(), false), rows);
  EXPECT_EQ(inspect_tracked(home()).orphans.size(), 2u);  // nothing pruned without fix

  Rows with_fix = rows;
  for (auto& row : with_fix) row.repairable = false;  // this run repairs them
  with_fix.push_back({"tracked", "pruned 2 orphan worktree(s)", kPass});
  EXPECT_EQ(check_tracked_state(home(), true), with_fix);
  EXPECT_TRUE(inspect_tracked(home()).orphans.empty());
  EXPECT_FALSE(fs::exists(fs::path(seed_) / "worktrees" / "x-gone-1"));

  // With no orphans left, no prune runs and no prune row is added.
  const Rows after(rows.begin(), rows.end() - 2);
  EXPECT_EQ(check_tracked_state(home(), true), after);
}

TEST_F(TrackedCheck, FailedPruneIsReported) {
  // A fake git that lists one orphan and fails (or hangs) when asked to prune.
  write_file(fs::path(seed_) / "HEAD", "ref: refs/heads/main\n");
  struct Case {
    const char* prune;
    const char* detail;
  };
  const Case cases[] = {
      {"echo 'fatal: locked' >&2; exit 1", "prune failed: git: nonzero exit: fatal: locked"},
      {"sleep 5", "prune failed: git: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    testing::TempDir bin;
    write_file(bin.path() / "git",
               std::string("#!/bin/sh\ncase \"$*\" in\n") +
                   "*'worktree prune --dry-run --verbose') echo 'Removing worktrees/a-1: x' ;;\n" +
                   "*'worktree prune --expire=now') " + c.prune + " ;;\nesac\n");
    fs::permissions(bin.path() / "git", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(
        check_tracked_state(home(), true),
        (Rows{{"tracked", "orphan worktree at seed/worktrees/a-1 (run --fix to prune)", kWarn},
              {"tracked", c.detail, kWarn}}));
  }
}

// ---- the whole report -------------------------------------------------------------------------

TEST_F(DoctorTest, ReportRunsTheChecksInOrderAndCountsTheRows) {
  ScopedEnv kiv("KIV", "x"), live_env("LIVE", std::nullopt);
  fs::remove_all(home() / "kivery");
  ChildProcess live;
  const std::uint32_t dead = testing::dead_pid();

  const DoctorOutcome first = doctor_result(false);
  ASSERT_GE(first.checks.size(), 6u);
  EXPECT_EQ(first.checks[0].name, "qor layout");
  EXPECT_EQ(first.checks[0].detail,
            "missing: kivery, morviks/tracked, pulses, status, logs_latest");
  const std::vector<std::string> names = {"qor layout", "env vars",  "stale perches",
                                          "registry",   "pid files", "spool capacity"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(first.checks[i].name, names[i]);
  EXPECT_EQ(first.checks[1].detail,
            "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)");
  EXPECT_EQ(first.checks[6].name, "tracked");
  const DoctorOutcome second = doctor_result(false);
  EXPECT_EQ(second.checks[0].detail, "missing: pulses, logs_latest");

  // A home with something for every check: stale perches, a dead registry row, a dead pid file,
  // a full spool; fix off first, so nothing may be deleted.
  perch("p1", info_json(pid_json(dead), "live"), true);
  perch("p2", info_json(pid_json(live.pid()), "live"), true);
  ASSERT_TRUE(open_registry(kivery));
  testing::sql_exec(
      kivery / ".registry",
      ("INSERT INTO agents VALUES ('r', '127.0.0.1:1', " + pid_json(dead) + ", 't')").c_str());
  write_file(status_dir() / ".morvik-wrapper-1.pid", std::to_string(dead));
  ASSERT_TRUE(enqueue_message("p2", "f", std::string(512001, 'x'), kivery));
  const std::vector<CheckRow> expected_rows = {
      {"qor layout", "missing: pulses, logs_latest", kFail},
      {"env vars", "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)", kWarn},
      {"perch:p1", "stale (pid + parent_pid dead)", kWarn, true},
      {"registry", "0 alive, 1 stale", kWarn, true},
      {"pid:.morvik-wrapper-1.pid", "dead pid " + std::to_string(dead), kWarn, true},
      {"spool:p2", "1 messages, 500KB -- consider draining", kWarn},
  };
  const Rows rows = doctor_report(home(), false).rows;
  ASSERT_GE(rows.size(), expected_rows.size());
  EXPECT_EQ(Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(expected_rows.size())),
            expected_rows);
  const DoctorOutcome report = doctor_result(false);
  ASSERT_GE(report.checks.size(), expected_rows.size());
  for (std::size_t i = 0; i < expected_rows.size(); ++i) {
    EXPECT_EQ(report.checks[i].name, expected_rows[i].name);
    EXPECT_EQ(report.checks[i].detail, expected_rows[i].detail);
    EXPECT_EQ(report.checks[i].status, status_text(expected_rows[i].status));
  }
  std::uint32_t pass = 0, warn = 0, fail = 0;
  for (const auto& check : report.checks) {
    pass += check.status == "pass";
    warn += check.status == "warn";
    fail += check.status == "fail";
  }
  EXPECT_EQ(report.pass_count, pass);
  EXPECT_EQ(report.warn_count, warn);
  EXPECT_EQ(report.fail_count, fail);
  EXPECT_EQ(pass + warn + fail, report.checks.size());
  EXPECT_TRUE(fs::exists(kivery / "p1" / "ready"));
  EXPECT_TRUE(fs::exists(status_dir() / ".morvik-wrapper-1.pid"));
  EXPECT_EQ(testing::sql_rows(kivery / ".registry", "SELECT id FROM agents"),
            (std::vector<std::vector<std::string>>{{"r"}}));

  const DoctorOutcome fixed = doctor_result(true);
  EXPECT_EQ(fixed.checks[2].detail, "stale -- removed ready file");
  EXPECT_EQ(fixed.checks[3].detail, "0 alive, 1 stale -- cleaned");
  EXPECT_EQ(fixed.checks[4].detail, "dead pid " + std::to_string(dead) + " -- removed");
  EXPECT_FALSE(fs::exists(kivery / "p1" / "ready"));
  EXPECT_FALSE(fs::exists(status_dir() / ".morvik-wrapper-1.pid"));
  EXPECT_TRUE(testing::sql_rows(kivery / ".registry", "SELECT id FROM agents").empty());
}

}  // namespace
}  // namespace kiv
