#include "kiv/list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_json;
using testing::write_file;

std::vector<std::string> ids(const std::vector<PerchInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

class ListTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
  testing::ChildProcess alive;
  std::string live = std::to_string(alive.pid());
  std::string dead = std::to_string(testing::dead_pid());

  void perch(const std::string& id, bool ready, std::optional<std::string> info) {
    fs::create_directories(kivery / id);
    if (ready) write_file(kivery / id / "ready", "");
    if (info) write_file(kivery / id / "info.json", *info);
  }
};

TEST_F(ListTest, EmptyKiveryGivesEmptyLists) {
  const auto outcome = list_result(false, false, false);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, FlagsStatesAndLivenessSortPerchesIntoTheTwoLists) {
  perch("Z-marker-only", true, std::nullopt);
  perch("b-listener-no-marker", false, info_json(live, "listener"));
  perch("c-live", true, info_json(live, "live"));
  perch("d-working", true, info_json(live, "working"));
  perch("e-morvik", true, info_json(live, "morvik"));
  perch("f-dralt", true, info_json(live, "dralt"));
  perch("g-zeult", false, info_json(live, "zeult"));
  perch("h-parent-alive", true, info_json(dead, "hobrane", "\"parent_pid\":" + live));
  perch("i-text-pid", true, info_json("\"1234\"", "listener"));
  perch("j-dead", true, info_json(dead, "live"));
  perch("k-empty-dir", false, std::nullopt);
  perch("l-morvik-offline", false, info_json(dead, "morvik"));
  perch("m-bad-record", true, std::string("{\"state\":\"Live\"}"));
  perch("perch10", true, std::nullopt);
  perch("perch9", true, std::nullopt);
  write_file(kivery / ".registry", "");
  write_file(kivery / ".session-cache", "x\tc-live\n");

  struct Case {
    bool online_only, live_only, include_morviks;
    std::vector<std::string> online, offline;
  };
  const Case cases[] = {
      {false,
       false,
       false,
       {"Z-marker-only", "c-live", "h-parent-alive", "i-text-pid", "m-bad-record", "perch10",
        "perch9"},
       {"b-listener-no-marker", "j-dead"}},
      {true,
       false,
       false,
       {"Z-marker-only", "c-live", "h-parent-alive", "i-text-pid", "m-bad-record", "perch10",
        "perch9"},
       {}},
      {false, true, false, {"c-live"}, {"j-dead"}},
      {false,
       false,
       true,
       {"Z-marker-only", "c-live", "e-morvik", "h-parent-alive", "i-text-pid", "m-bad-record",
        "perch10", "perch9"},
       {"b-listener-no-marker", "j-dead", "l-morvik-offline"}},
      {true, true, true, {"c-live"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.online_only << c.live_only << c.include_morviks);
    const auto outcome = list_result(c.online_only, c.live_only, c.include_morviks);
    EXPECT_EQ(ids(outcome.online), c.online);
    EXPECT_EQ(ids(outcome.offline), c.offline);
    for (const auto& row : outcome.online) EXPECT_TRUE(row.online) << row.id;
    for (const auto& row : outcome.offline) EXPECT_FALSE(row.online) << row.id;
  }
  EXPECT_FALSE(fs::exists(kivery / "d-working" / "spool.db"));  // no row, spool not opened
  EXPECT_FALSE(fs::exists(kivery / "k-empty-dir" / "spool.db"));
}

TEST_F(ListTest, RowsCarryStatePendingAndLiveFlag) {
  perch("marker-only", true, std::nullopt);
  perch("live", true, info_json(live, "live"));
  perch("resting", false, info_json(dead, "hobrane"));
  ASSERT_TRUE(enqueue_message("live", "s", "one", kivery));
  ASSERT_TRUE(enqueue_message("live", "s", "two", kivery));
  ASSERT_TRUE(enqueue_message("resting", "s", "three", kivery));
  perch("broken-spool", true, std::nullopt);
  write_file(kivery / "broken-spool" / "spool.db", std::string(4096, 'j'));

  const auto outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 3u);
  ASSERT_EQ(outcome.offline.size(), 1u);
  const PerchInfo& broken = outcome.online[0];
  EXPECT_EQ(broken.id, "broken-spool");
  EXPECT_EQ(broken.pending, 0u);  // unreadable spool shows 0
  const PerchInfo& live_row = outcome.online[1];
  EXPECT_EQ(live_row.id, "live");
  EXPECT_EQ(live_row.state, "live");
  EXPECT_EQ(live_row.pending, 2u);
  EXPECT_TRUE(live_row.is_live);
  const PerchInfo& marker = outcome.online[2];
  EXPECT_EQ(marker.id, "marker-only");
  EXPECT_EQ(marker.state, "unknown");
  EXPECT_EQ(marker.pending, 0u);
  EXPECT_FALSE(marker.is_live);
  EXPECT_TRUE(fs::exists(kivery / "marker-only" / "spool.db"));  // counting opens the spool
  const PerchInfo& resting = outcome.offline[0];
  EXPECT_EQ(resting.id, "resting");
  EXPECT_EQ(resting.state, "hobrane");
  EXPECT_EQ(resting.pending, 1u);
  EXPECT_FALSE(resting.is_live);
}

TEST_F(ListTest, NameThatIsNotUtf8IsListedWithReplacementAndCreatesNoStrayPerch) {
  const fs::path dir = kivery / testing::name_not_unicode("bad", "name");
  std::error_code ec;
  if (!fs::create_directories(dir, ec)) {
    // Windows allows such a name, but Wine keeps names as UTF-8 on the Linux file system.
    GTEST_SKIP() << "this file system cannot hold a name that is not Unicode";
  }
  write_file(dir / "ready", "");
  const auto outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].id, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(outcome.online[0].pending, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(kivery), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kiv
