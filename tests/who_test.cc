#include "kiv/who.h"

#include <gtest/gtest.h>

#include <string>

#include "common/home.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_json;
using testing::write_file;

class WhoTest : public testing::HomeTest {
 protected:
  testing::ChildProcess alive;
  std::string live = std::to_string(alive.pid());
  std::string dead = std::to_string(testing::dead_pid());

  void make(const std::string& id, bool ready, std::optional<std::string> info,
            std::optional<std::string> activity) {
    fs::create_directories(perch(id));
    if (ready) write_file(perch(id) / "ready", "");
    if (info) write_file(perch(id) / "info.json", *info);
    if (activity) write_file(perch(id) / ".activity", *activity);
  }
};

// The perches are those list shows, in its groups and order; each has what its hooks last wrote,
// or nulls when they wrote nothing readable.
TEST_F(WhoTest, ThePerchesListShowsWithTheirActivity) {
  make("b-idle", true, info_json(live, "live"), "idle 2026-05-01T12:00:00.000Z\n");
  make("a-busy", true, info_json(live, "live"), "busy 2026-05-01T12:00:01.500Z\n");
  make("c-never-said", true, info_json(live, "listener"), std::nullopt);
  make("d-garbled", true, std::nullopt, "busy since noon\n");
  make("e-ended", false, info_json(dead, "live"), "ended 2026-05-01T12:03:00.000Z\n");
  make("f-working", true, info_json(live, "working"), "busy 2026-05-01T12:00:00.000Z\n");
  make("g-no-record-offline", false, std::nullopt, "idle 2026-05-01T12:00:00.000Z\n");

  const std::string expected =
      R"({"online":[{"id":"a-busy","activity":"busy","since":"2026-05-01T12:00:01.500Z"},)"
      R"({"id":"b-idle","activity":"idle","since":"2026-05-01T12:00:00.000Z"},)"
      R"({"id":"c-never-said","activity":null,"since":null},)"
      R"({"id":"d-garbled","activity":null,"since":null}],)"
      R"("offline":[{"id":"e-ended","activity":"ended","since":"2026-05-01T12:03:00.000Z"}]})";
  EXPECT_EQ(to_json(who_result(home())), expected);
  const auto json = testing::run_command({testing::kKiv, "who", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, expected + "\n");
  const auto text = testing::run_command({testing::kKiv, "who"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\na-busy        busy      2026-05-01T12:00:01.500Z  yes\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace kiv
