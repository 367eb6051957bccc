// A record names a process by its pid; once that process is gone the system may give the pid to
// any other process. A process that started after the record was last written cannot be the one
// the record means: the commands count it as gone and never terminate it. Where kiv join wrote the
// identity of its process beside the record, that identity decides instead, whatever the record's
// time. Real processes, records whose modification time is set an hour off, on every OS.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/home.h"
#include "common/perch.h"
#include "common/process.h"
#include "kiv/doctor.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::info_json;
using testing::write_file;

std::vector<std::string> ids(const std::vector<PerchInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// "name: detail (status)" of each row, sorted, so whole reports compare at once.
std::vector<std::string> rows_text(const std::vector<CheckRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.name + ": " + row.detail + " (" + status_text(row.status) + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records left an hour ago by sessions long dead, naming a pid that now belongs to `stranger`,
// a process started after them; and current records of `session`, written after it started.
class ReusedPidTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
  testing::ChildProcess stranger;
  testing::ChildProcess session;
  std::string stranger_pid = std::to_string(stranger.pid());
  std::string session_pid = std::to_string(session.pid());

  ReusedPidTest() {
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    record(kivery / "old" / "info.json", info_json(stranger_pid, "live"), hour_ago);
    record(kivery / "old-parent" / "info.json",
           info_json(std::to_string(testing::dead_pid()), "live", "\"parent_pid\":" + stranger_pid),
           hour_ago);
    record(kivery / "current" / "info.json", info_json(session_pid, "live"), std::nullopt);
    for (const char* id : {"old", "old-parent", "current"}) write_file(kivery / id / "ready", "");
    record(status_dir() / ".morvik-wrapper-old.pid", stranger_pid, hour_ago);
    record(status_dir() / ".morvik-wrapper-current.pid", session_pid, std::nullopt);
  }

  static void record(const fs::path& path, const std::string& text,
                     std::optional<fs::file_time_type> written) {
    write_file(path, text);
    if (written) fs::last_write_time(path, *written);
  }
};

TEST_F(ReusedPidTest, ListSendAndDoctorCountTheStrangerAsGone) {
  const auto listed = list_result(false, false, false);
  EXPECT_EQ(ids(listed.online), std::vector<std::string>{"current"});
  EXPECT_EQ(ids(listed.offline), (std::vector<std::string>{"old", "old-parent"}));

  EXPECT_FALSE(target_is_live("old"));
  EXPECT_FALSE(target_is_live("old-parent"));
  EXPECT_TRUE(target_is_live("current"));
  const auto sent = send_result("old", "s", "hi");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, SendStatus::Queued);

  EXPECT_EQ(rows_text(check_stale_perches(kivery, false)),
            (std::vector<std::string>{"perch:old-parent: stale (pid + parent_pid dead) (warn)",
                                      "perch:old: stale (pid + parent_pid dead) (warn)"}));
  EXPECT_EQ(rows_text(check_pid_files(status_dir(), false)),
            std::vector<std::string>{"pid:.morvik-wrapper-old.pid: dead pid " + stranger_pid +
                                     " (warn)"});
  EXPECT_TRUE(stranger.survives(milliseconds(0)));
}

TEST_F(ReusedPidTest, StopOneNeverTerminatesTheStranger) {
  ASSERT_TRUE(stop_result("old", false));
  EXPECT_TRUE(stranger.survives(milliseconds(300)));
  ASSERT_TRUE(stop_result("current", false));
  EXPECT_TRUE(testing::ended_by_stop(session.reap()));
}

TEST_F(ReusedPidTest, StopAllNeverTerminatesTheStranger) {
  ASSERT_TRUE(stop_result(std::nullopt, true));
  EXPECT_TRUE(stranger.survives(milliseconds(300)));
  EXPECT_TRUE(testing::ended_by_stop(session.reap()));
}

// Perches whose join wrote ".join" beside its record: in some the stranger holds the recorded pid
// as another run than the one named there, in others the session is the very run named. Record
// times an hour off either way, as a step of the clock leaves them, change nothing.
TEST_F(ReusedPidTest, AJoinsOwnIdentityOutweighsTheRecordTime) {
  const auto identity = process_identity(session.pid());
  ASSERT_TRUE(identity);
  const auto joined = [&](const std::string& id, const std::string& pid, const std::string& run,
                          std::chrono::hours shift) {
    record(kivery / id / "info.json", info_json(pid, "live"),
           fs::file_time_type::clock::now() + shift);
    write_file(kivery / id / ".join",
               R"({"pid":)" + pid + R"(,"identity":")" + run + R"(","session_id":"s"})");
    write_file(kivery / id / "ready", "");
  };
  for (const auto& [suffix, shift] :
       {std::pair{"-back", -std::chrono::hours(1)}, std::pair{"-ahead", std::chrono::hours(1)}}) {
    joined(std::string("stranger") + suffix, stranger_pid, "another run", shift);
    joined(std::string("session") + suffix, session_pid, *identity, shift);
  }

  const auto listed = list_result(false, false, false);
  auto online = ids(listed.online), offline = ids(listed.offline);
  std::sort(online.begin(), online.end());
  std::sort(offline.begin(), offline.end());
  EXPECT_EQ(online, (std::vector<std::string>{"current", "session-ahead", "session-back"}));
  EXPECT_EQ(offline,
            (std::vector<std::string>{"old", "old-parent", "stranger-ahead", "stranger-back"}));
  for (const char* id : {"stranger-back", "stranger-ahead"}) EXPECT_FALSE(target_is_live(id)) << id;
  for (const char* id : {"session-back", "session-ahead"}) EXPECT_TRUE(target_is_live(id)) << id;

  EXPECT_EQ(rows_text(check_stale_perches(kivery, true)),
            (std::vector<std::string>{"perch:old-parent: stale -- removed ready file (warn)",
                                      "perch:old: stale -- removed ready file (warn)",
                                      "perch:stranger-ahead: stale -- removed ready file (warn)",
                                      "perch:stranger-back: stale -- removed ready file (warn)"}));
  for (const char* id : {"session-back", "session-ahead", "current"}) {
    EXPECT_TRUE(fs::exists(kivery / id / "ready")) << id;
  }

  for (const char* id : {"stranger-back", "stranger-ahead"}) ASSERT_TRUE(stop_result(id, false));
  EXPECT_TRUE(stranger.survives(milliseconds(300)));
  ASSERT_TRUE(stop_result("session-back", false));
  EXPECT_FALSE(session.survives(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kiv
