#include "kiv/stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/registry.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_json;
using testing::read_file_or_empty;
using testing::write_file;

bool killed(testing::ChildProcess& child) {
  return testing::ended_by_stop(child.reap());
}

class StopTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  // What waits in a perch: a message file in its inbox, a row in its spool.
  enum Waiting { kNothing = 0, kMessageFile = 1, kSpoolRow = 2, kBoth = 3 };

  // A perch with every marker stop clears and an inbox of files it must tell apart.
  fs::path perch(const std::string& id, std::optional<std::string> info, int waiting = kBoth) {
    const fs::path dir = kivery / id;
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
      write_file(dir / marker, "");
    }
    for (const char* file : {"b.MSG", "c.txt", ".msg", "d.msg.bak"}) {
      write_file(dir / "inbox" / file, "m");
    }
    if (waiting & kMessageFile) write_file(dir / "inbox" / "a.msg", "m");
    fs::create_directories(dir / "inbox" / "sub.msg");
    if (info) write_file(dir / "info.json", *info);
    if (waiting & kSpoolRow) {
      EXPECT_TRUE(enqueue_message(id, "s", "kept", kivery));
    } else {
      EXPECT_TRUE(open_spool(dir));  // a spool that holds nothing waiting
    }
    return dir;
  }

  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StopTest, NeitherIdNorAllIsAnErrorAndChangesNothing) {
  perch("p", std::nullopt);
  auto r = stop_result(std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop requires an ID or --all");
  EXPECT_TRUE(fs::exists(kivery / "p" / "ready"));
}

TEST_F(StopTest, StopOneKillsTheProcessClearsMarkersAndKeepsRecordAndSpool) {
  testing::ChildProcess child;
  const auto dir = perch("p", info_json(std::to_string(child.pid()), "listener"));
  write_file(kivery / ".session-cache", "s\tp\n");
  auto r = stop_result("p", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stopped, std::vector<std::string>{"p"});
  EXPECT_EQ(r->mode, StopMode::Single);
  EXPECT_TRUE(killed(child));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"inbox", "info.json", "spool.db"}));
  // Only names whose extension is exactly "msg" go, and only files.
  EXPECT_EQ(names(dir / "inbox"),
            (std::vector<std::string>{".msg", "b.MSG", "c.txt", "d.msg.bak", "sub.msg"}));
  auto pending = pending_count("p", kivery);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);
  // The perch stays, and so does its session's line: the session comes back to it.
  EXPECT_EQ(read_file_or_empty(kivery / ".session-cache"), "s\tp\n");
}

TEST_F(StopTest, StopOneRemovesAWorkingPerchOrOneWithoutRecordUnlessMessagesWaitInIt) {
  testing::ChildProcess child;
  const std::vector<std::string> kept_inbox = {".msg",  "a.msg",     "b.MSG",
                                               "c.txt", "d.msg.bak", "sub.msg"};
  struct Case {
    const char* id;
    std::optional<std::string> info;
    int waiting;
    bool kept;
    std::vector<std::string> inbox;  // when kept
  };
  const Case cases[] = {
      // A working perch goes with whatever waits in it, as it always did.
      {"working", info_json(std::to_string(child.pid()), "working"), kBoth, false, {}},
      {"no-record", std::nullopt, kNothing, false, {}},
      {"not-a-record", std::string("{\"state\":\"Working\"}"), kNothing, false, {}},
      {"no-record-spooled",
       std::nullopt,
       kSpoolRow,
       true,
       {".msg", "b.MSG", "c.txt", "d.msg.bak", "sub.msg"}},
      {"not-a-record-with-file", std::string("{\"state\":\"Working\"}"), kMessageFile, true,
       kept_inbox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path dir = perch(c.id, c.info, c.waiting);
    const std::string line = std::string("s\t") + c.id + "\n";
    write_file(kivery / ".session-cache", line);
    const auto r = stop_result(c.id, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stopped, std::vector<std::string>{c.id});
    EXPECT_TRUE(r->failures.empty());
    // A perch that is gone is forgotten; one kept for its messages keeps its session's line.
    EXPECT_EQ(read_file_or_empty(kivery / ".session-cache"), c.kept ? line : "");
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(dir));
      EXPECT_TRUE(r->notes.empty());
      continue;
    }
    // Only the markers that say a session is there go; what waits stays, and stop says so.
    std::vector<std::string> entries = {".has-messages", "inbox", "spool.db"};
    if (c.info) entries.push_back("info.json");
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(names(dir), entries);
    EXPECT_EQ(names(dir / "inbox"), c.inbox);
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_NE(r->notes[0].find(c.id), std::string::npos) << r->notes[0];
    const auto pending = pending_count(dir);
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (c.waiting & kSpoolRow) ? 1u : 0u);
  }
  EXPECT_TRUE(killed(child));
}

// A record that is there but cannot be read (here a directory in its place, whose read the
// system refuses) is not a perch without a record: the perch stays exactly as it is, and stop
// says why and fails, for one perch and among all.
TEST_F(StopTest, ARecordThatCannotBeReadLeavesThePerchWhole) {
  const fs::path dir = perch("blocked", std::nullopt);
  fs::create_directories(dir / "info.json");
  const auto before = names(dir);

  const auto one = stop_result("blocked", false);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->stopped.empty());
  ASSERT_EQ(one->failures.size(), 1u);
  EXPECT_NE(one->failures[0].find("info.json"), std::string::npos) << one->failures[0];
  EXPECT_EQ(names(dir), before);

  testing::ChildProcess child;
  perch("good", info_json(std::to_string(child.pid()), "listener"));
  const auto all = stop_result(std::nullopt, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->stopped, std::vector<std::string>{"good"});
  EXPECT_EQ(all->failures.size(), 1u);
  EXPECT_EQ(names(dir), before);
  EXPECT_TRUE(killed(child));
  auto pending = pending_count(dir);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);

  // The command: the others listed, the reason on standard error, and a failure.
  const auto run = testing::run_command({testing::kKiv, "stop", "--all"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("blocked"), std::string::npos) << run.err;
  EXPECT_EQ(names(dir), before);
}

TEST_F(StopTest, MissingPerchAndIdsThatNameNoPerchOnlyLoseTheirCacheLines) {
  write_file(home() / "victim", "keep");  // what ".." would reach if it became a path
  write_file(kivery / "ready", "");
  for (const char* id : {"ghost", "..", ".", "a/b", ""}) {
    SCOPED_TRACE(id);
    write_file(kivery / ".session-cache", std::string("one\t") + id + "\nother\tzzz\n");
    auto r = stop_result(id, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stopped, std::vector<std::string>{id});
    EXPECT_EQ(r->mode, StopMode::Single);
    EXPECT_EQ(read_file_or_empty(kivery / ".session-cache"), "other\tzzz\n");
  }
  EXPECT_FALSE(fs::exists(kivery / "ghost"));
  EXPECT_FALSE(fs::exists(kivery / "poison"));
  EXPECT_TRUE(fs::exists(kivery / "ready"));
  EXPECT_EQ(read_file_or_empty(home() / "victim"), "keep");
}

TEST_F(StopTest, SessionCacheKeepsOtherLinesAndIsRewrittenWithLineFeeds) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"exact id after a tab goes", "a\tp1\nb\tp10\nc p1\nd\tp1\n", "b\tp10\nc p1\n"},
      {"CRLF lines become LF", "a\tq\r\nb\tp1\r\nc\tr\r\n", "a\tq\nc\tr\n"},
      {"last line without a break", "a\tq\nb\tp1", "a\tq\n"},
      {"every line dropped leaves an empty file", "x\tp1\r\n", ""},
      {"an id that only starts the same stays", "x\tp1x\n", "x\tp1x\n"},
      {"a cache that is not UTF-8 is not text: left as it is", "a\tp1\n\xFF\tq\n",
       "a\tp1\n\xFF\tq\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kivery / ".session-cache", c.before);
    ASSERT_TRUE(stop_result("p1", false));
    ASSERT_TRUE(fs::exists(kivery / ".session-cache"));
    EXPECT_EQ(read_file_or_empty(kivery / ".session-cache"), c.after);
  }
}

// Stop of all keeps the session cache lines of the perches that stay (their sessions come back
// to them) and drops the others: those of the perches it removed, of ids with no perch, and
// lines that name none.
TEST_F(StopTest, StopAllEndsEveryPerchAndKeepsTheCacheLinesOfThePerchesThatStay) {
  testing::ChildProcess listener_child, working_child;
  const auto kept = perch("listener", info_json(std::to_string(listener_child.pid()), "live"));
  perch("working", info_json(std::to_string(working_child.pid()), "working"));
  perch("bare", std::nullopt, kNothing);
  const auto waiting = perch("waiting", std::nullopt);
  write_file(
      kivery / ".session-cache",
      "a\tlistener\r\nb\tworking\nc\tbare\nd\tghost\nno tab\ne\twaiting\nf\t..\na2\tlistener");
  write_file(kivery / ".registry", "r");

  // An id given with all is not looked at: every perch is stopped.
  auto r = stop_result("listener", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, StopMode::All);
  auto stopped = r->stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"bare", "listener", "waiting", "working"}));
  EXPECT_TRUE(killed(listener_child));
  EXPECT_TRUE(killed(working_child));
  EXPECT_EQ(read_file_or_empty(kivery / ".session-cache"),
            "a\tlistener\ne\twaiting\na2\tlistener\n");
  EXPECT_EQ(read_file_or_empty(kivery / ".registry"), "r");
  EXPECT_EQ(names(kivery),
            (std::vector<std::string>{".registry", ".session-cache", "listener", "waiting"}));
  EXPECT_EQ(names(kept), (std::vector<std::string>{"inbox", "info.json", "spool.db"}));
  EXPECT_EQ(names(waiting), (std::vector<std::string>{".has-messages", "inbox", "spool.db"}));
  EXPECT_EQ(r->notes.size(), 1u);
}

// Stop forgets the registry rows of the processes it ended, while they still name them: rows of
// other ids, and a row of the same id that a newer process entered, stay.
TEST_F(StopTest, TheRegistryRowsOfStoppedProcessesGo) {
  testing::ChildProcess one, two, newer, elsewhere;
  perch("one", info_json(std::to_string(one.pid()), "listener"));
  perch("two", info_json(std::to_string(two.pid()), "listener"));
  ASSERT_TRUE(register_agent("one", "127.0.0.1:1", one.pid(), "t", kivery));
  ASSERT_TRUE(register_agent("two", "127.0.0.1:2", newer.pid(), "t", kivery));
  ASSERT_TRUE(register_agent("elsewhere", "127.0.0.1:3", elsewhere.pid(), "t", kivery));
  const auto rows_left = [&] {
    std::vector<std::string> ids;
    for (const char* id : {"one", "two", "elsewhere"}) {
      if (lookup_pid(id, kivery)) ids.push_back(id);
    }
    return ids;
  };
  ASSERT_TRUE(stop_result("one", false));
  EXPECT_TRUE(killed(one));
  EXPECT_EQ(rows_left(), (std::vector<std::string>{"two", "elsewhere"}));
  ASSERT_TRUE(stop_result(std::nullopt, true));
  EXPECT_TRUE(killed(two));
  EXPECT_EQ(lookup_pid("two", kivery), newer.pid());
  EXPECT_EQ(rows_left(), (std::vector<std::string>{"two", "elsewhere"}));
}

TEST_F(StopTest, StopAllOnAKiveryWithoutPerchesStillRemovesTheCache) {
  write_file(kivery / ".session-cache", "a\tb\n");
  auto r = stop_result(std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped.empty());
  EXPECT_EQ(r->mode, StopMode::All);
  EXPECT_FALSE(fs::exists(kivery / ".session-cache"));
}

}  // namespace
}  // namespace kiv
