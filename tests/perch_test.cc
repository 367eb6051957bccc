// The perch on disk: its record, the walk over the kivery, and the two rules that judge whether
// the session behind a perch runs, on real files and real processes.

#include "common/perch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/kivery.h"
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

TEST_F(PerchTest, ReadOperations) {
  const auto dir = kivery / "p";
  EXPECT_FALSE(read_perch_info(dir));
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_perch_parent_pid(dir));

  write_file(dir / "info.json", info_json("42", "live", R"("parent_pid":43)"));
  EXPECT_TRUE(read_perch_info(dir));
  EXPECT_EQ(read_perch_pid(dir), 42u);
  EXPECT_EQ(read_perch_parent_pid(dir), 43u);

  write_file(dir / "info.json", info_json(R"("1234")", "live"));
  EXPECT_TRUE(read_perch_info(dir));
  EXPECT_FALSE(read_perch_pid(dir));  // a text pid is never parsed
  EXPECT_FALSE(read_perch_parent_pid(dir));

  write_file(dir / "info.json", info_json("4294967296", "live", R"("parent_pid":43)"));
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_perch_parent_pid(dir));

  fs::remove(dir / "info.json");
  fs::create_directory(dir / "info.json");
  EXPECT_FALSE(read_perch_info(dir));
}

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
  std::vector<std::string> expected = {".hidden", "a", "b"};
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
