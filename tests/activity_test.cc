#include "common/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/paths.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ActivityLine, OnlyAKnownNameAndAFixedFormTimeRead) {
  struct Case {
    std::string text;
    std::optional<Activity> activity;  // none: unreadable
  };
  const Case cases[] = {
      {"busy 2026-05-01T12:00:00.123Z\n", Activity::Busy},
      {"idle 2026-05-01T12:00:00.123Z\n", Activity::Idle},
      {"ended 2026-05-01T12:00:00.123Z\n", Activity::Ended},
      {"busy 2026-05-01T12:00:00.123Z", std::nullopt},      // cut before its line feed
      {"Busy 2026-05-01T12:00:00.123Z\n", std::nullopt},    // names are lower case
      {"asleep 2026-05-01T12:00:00.123Z\n", std::nullopt},  // no such activity
      {"busy  2026-05-01T12:00:00.123Z\n", std::nullopt},   // two spaces
      {"busy 2026-05-01T12:00:00Z\n", std::nullopt},        // no milliseconds
      {"busy 2026-05-01 12:00:00.123Z\n", std::nullopt},    // wrong separator
      {"busy 2026-05-01T12:00:00.123Z\n\n", std::nullopt},  // text after the line
      {"busy 2026-05-01T12:0a:00.123Z\n", std::nullopt},
      {"busy\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_activity(c.text);
    ASSERT_EQ(parsed.has_value(), c.activity.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->activity, *c.activity) << c.text;
    EXPECT_EQ(parsed->since, "2026-05-01T12:00:00.123Z");
    EXPECT_EQ(activity_line(*parsed), c.text) << "the line reads back as written";
  }
}

class ActivityFile : public testing::HomeTest {};

TEST_F(ActivityFile, AWriteReplacesTheLineWholeAndNeedsThePerch) {
  const fs::path perch = home() / "kivery" / "alice";
  EXPECT_FALSE(read_activity(perch));
  EXPECT_FALSE(write_activity(perch, Activity::Busy)) << "no perch directory, nothing written";
  EXPECT_FALSE(fs::exists(perch));

  fs::create_directories(perch);
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + 12h + 123ms;
  ASSERT_TRUE(write_activity(perch, Activity::Busy, at));
  EXPECT_EQ(testing::read_file_or_empty(perch / ".activity"), "busy 2026-05-01T12:00:00.123Z\n");
  ASSERT_TRUE(write_activity(perch, Activity::Ended, at + 90s));
  const auto read = read_activity(perch);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->activity, Activity::Ended);
  EXPECT_EQ(read->since, "2026-05-01T12:01:30.123Z");

  testing::write_file(perch_entry(perch, PerchEntry::Activity), "ended yesterday\n");
  EXPECT_FALSE(read_activity(perch));
}

}  // namespace
}  // namespace kiv
