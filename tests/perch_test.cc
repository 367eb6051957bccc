// The perch on disk: the walk over the kivery, join's note of its process, and the two rules that
// judge whether the session behind a perch runs, on real files and real processes.

#include "common/perch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_json;
using testing::write_file;

class PerchTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
};

// Send and list judge a perch online by its marker unless a recorded process contradicts it;
// the doctor counts a marker stale unless a recorded process backs it. They part on a record
// that names no numeric pid.
TEST_F(PerchTest, OnlineAndStaleRules) {
  testing::ChildProcess live;
  const std::string alive = std::to_string(live.pid());
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    const char* id;
    std::optional<std::string> record;
    bool ready;
    bool online;
    ReadyMarker marker;
  };
  const Case cases[] = {
      {"pid-alive", info_json(alive, "live"), true, true, ReadyMarker::Backed},
      {"parent-alive", info_json(dead, "live", "\"parent_pid\":" + alive), true, true,
       ReadyMarker::Backed},
      {"both-dead", info_json(dead, "live", "\"parent_pid\":" + dead), true, false,
       ReadyMarker::Stale},
      {"pid-dead", info_json(dead, "live"), true, false, ReadyMarker::Stale},
      {"text-pid", info_json("\"1234\"", "live"), true, true, ReadyMarker::Stale},
      {"text-pid-parent-alive", info_json("\"1234\"", "live", "\"parent_pid\":" + alive), true,
       true, ReadyMarker::Backed},
      {"no-record", std::nullopt, true, true, ReadyMarker::Stale},
      {"unreadable-record", "{", true, true, ReadyMarker::Stale},
      {"not-ready", info_json(alive, "live"), false, false, ReadyMarker::Absent},
      {"not-ready-no-record", std::nullopt, false, false, ReadyMarker::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path perch = kivery / c.id;
    fs::create_directories(perch);
    if (c.record) write_file(perch / "info.json", *c.record);
    if (c.ready) write_file(perch / "ready", "");
    EXPECT_EQ(is_online(perch), c.online);
    EXPECT_EQ(is_online(perch, read_perch_info(perch)), c.online);
    EXPECT_EQ(ready_marker(perch), c.marker);
  }
}

// ".join" round trip: what join writes reads back; anything else reads as none.
TEST_F(PerchTest, JoinProcessIsReadOnlyWhenWellFormed) {
  const fs::path perch = kivery / "p";
  fs::create_directories(perch);
  EXPECT_FALSE(read_join_process(perch));
  ASSERT_TRUE(write_join_process(perch, {4294967295u, "boot:17", "s-1"}));
  const auto read = read_join_process(perch);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, 4294967295u);
  EXPECT_EQ(read->identity, "boot:17");
  EXPECT_EQ(read->session_id, "s-1");
  for (const char* text : {
           R"({"pid":1,"identity":"","session_id":"s"})",
           R"({"pid":4294967296,"identity":"i","session_id":"s"})",
           R"({"pid":-1,"identity":"i","session_id":"s"})",
           R"({"pid":"1","identity":"i","session_id":"s"})",
           R"({"pid":1,"identity":7,"session_id":"s"})",
           R"({"pid":1,"identity":"i"})",
           R"([1,"i","s"])",
           "{",
           R"({"pid":1.0,"identity":"i","session_id":"s"})",
           R"({"pid":null,"identity":"i","session_id":"s"})",
           R"({"pid":{"n":1},"identity":"i","session_id":"s"})",
           R"({"pid":1,"identity":["i"],"session_id":"s"})",
           R"({"pid":1,"identity":"i","session_id":null})",
           R"({"pid":1,"identity":"i","session_id":"s","pid":"2"})",
           R"({"pid":1,"identity":"i","session_id":"s"} x)",
           "{\"pid\":1,\"identity\":\"\xFF\",\"session_id\":\"s\"}",
           R"("pid")",
           "",
       }) {
    write_file(perch / ".join", text);
    EXPECT_FALSE(read_join_process(perch)) << text;
  }
  // What the document says: a later key in the place of an earlier one, other keys whatever
  // they hold, blanks and a byte-order mark before the object.
  const struct {
    const char* text;
    std::uint32_t pid;
    const char* identity;
  } readable[] = {
      {R"({"pid":"x","identity":"i","session_id":"s","pid":2})", 2, "i"},
      {R"({"identity":"a","pid":3,"session_id":"s","identity":"b"})", 3, "b"},
      {R"({"more":{"pid":9,"identity":"no"},"pid":4,"identity":"i","x":[{}],"session_id":"s"})", 4,
       "i"},
      {"\xEF\xBB\xBF {\"pid\":5,\"identity\":\"\\u00e9\",\"session_id\":\"s\"}\n", 5, "\xC3\xA9"},
  };
  for (const auto& r : readable) {
    write_file(perch / ".join", r.text);
    const auto process = read_join_process(perch);
    ASSERT_TRUE(process) << r.text;
    EXPECT_EQ(process->pid, r.pid) << r.text;
    EXPECT_EQ(process->identity, r.identity) << r.text;
    EXPECT_EQ(process->session_id, "s") << r.text;
  }
}

// The record's pid is judged by the identity in ".join" when ".join" names the same pid and
// session as the record, whatever the record's modification time says; otherwise the start-time
// rule judges it. The times stand for a step of the clock: a record an hour older than its
// process's start (the clock stepped forward since) or an hour newer (stepped back).
TEST_F(PerchTest, JoinProcessDecidesOverTheRecordTimeWhenItBelongsToTheRecord) {
  testing::ChildProcess live;
  const std::string pid = std::to_string(live.pid());
  const auto identity = process_identity(live.pid());
  ASSERT_TRUE(identity);
  const auto hour = std::chrono::hours(1);
  struct Case {
    const char* id;
    std::string join;  // the text of ".join", or empty for none
    std::chrono::hours shift;
    bool runs;
  };
  const auto join = [&](const std::string& p, const std::string& i, const std::string& s) {
    return R"({"pid":)" + p + R"(,"identity":")" + i + R"(","session_id":")" + s + R"("})";
  };
  const Case cases[] = {
      {"own-back", join(pid, *identity, "s"), -hour, true},
      {"own-ahead", join(pid, *identity, "s"), hour, true},
      {"other-back", join(pid, "another run", "s"), -hour, false},
      {"other-ahead", join(pid, "another run", "s"), hour, false},
      // Not the record's own: the start-time rule, either way.
      {"other-session-back", join(pid, *identity, "t"), -hour, false},
      {"other-session-ahead", join(pid, "another run", "t"), hour, true},
      {"other-pid-back", join(std::to_string(testing::dead_pid()), *identity, "s"), -hour, false},
      {"no-identity-back", join(pid, "", "s"), -hour, false},
      {"none-back", "", -hour, false},
      {"none-ahead", "", hour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path perch = kivery / c.id;
    write_file(perch / "info.json", info_json(pid, "live"));
    fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() + c.shift);
    if (!c.join.empty()) write_file(perch / ".join", c.join);
    write_file(perch / "ready", "");
    EXPECT_EQ(is_online(perch), c.runs);
    EXPECT_EQ(ready_marker(perch), c.runs ? ReadyMarker::Backed : ReadyMarker::Stale);
    EXPECT_EQ(holding_process(perch, current_pid()),
              c.runs ? std::optional<std::uint32_t>(live.pid()) : std::nullopt);
  }
  // Stop's termination asks the same question: none of those that do not run is ended.
  for (const auto& c : cases) {
    if (!c.runs) terminate_perch_process(kivery / c.id);
  }
  EXPECT_TRUE(live.survives(std::chrono::milliseconds(300)));
  terminate_perch_process(kivery / "own-back");
  EXPECT_FALSE(live.survives(std::chrono::seconds(5)));
}

TEST_F(PerchTest, WalkSeesDirectoriesOnly) {
  for (const char* id : {"b", "a", ".hidden"}) fs::create_directories(kivery / id);
  // Wine keeps names as UTF-8 on the Linux file system, so there it cannot make this one.
  const fs::path odd = kivery / testing::name_not_unicode("x", "y");
  std::error_code ec;
  const bool odd_made = fs::create_directories(odd, ec);
  write_file(kivery / ".registry", "");
  write_file(kivery / ".session-cache", "");
  write_file(kivery / "plain", "");

  auto perches = list_perches(kivery);
  ASSERT_TRUE(perches);
  std::sort(perches->begin(), perches->end(),
            [](const PerchDir& l, const PerchDir& r) { return l.id < r.id; });
  std::vector<std::string> ids;
  for (const auto& p : *perches) {
    ids.push_back(p.id);
    EXPECT_EQ(p.path, kivery / p.path.filename());
    EXPECT_EQ(p.exact_id, p.path != odd) << p.id;
  }
  // A directory named with a leading "." is the kivery's own, never a perch.
  std::vector<std::string> expected = {"a", "b"};
  if (odd_made) expected.push_back("x\xEF\xBF\xBDy");
  EXPECT_EQ(ids, expected);

  EXPECT_FALSE(list_perches(kivery / "plain"));
  EXPECT_FALSE(list_perches(kivery / "missing"));
}

TEST_F(PerchTest, MarkersAreWrittenAndCleared) {
  const fs::path perch = kivery / "p";
  for (const char* name : {"ready", ".idle-ready", "info.json", "spool.db"}) {
    write_file(perch / name, "x");
  }
  write_file(perch / "inbox" / "1.msg", "m");
  write_file(perch / "inbox" / "2.MSG", "m");
  EXPECT_TRUE(write_perch_marker(perch, PerchEntry::Poison));
  EXPECT_TRUE(write_perch_marker(perch, PerchEntry::HasMessages));
  EXPECT_EQ(testing::read_file_or_empty(perch / "poison"), "");
  EXPECT_FALSE(write_perch_marker(kivery / "gone", PerchEntry::Poison));
  EXPECT_FALSE(fs::exists(kivery / "gone"));

  clear_perch_markers(perch);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(perch)) {
    left.push_back(entry.path().lexically_relative(perch).generic_string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"inbox", "inbox/2.MSG", "info.json", "spool.db"}));
}

}  // namespace
}  // namespace kiv
