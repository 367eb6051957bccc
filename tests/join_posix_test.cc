// kiv join leaving on a signal, and what a hard kill leaves for the doctor (POSIX signals).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

class JoinPosixTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};
  fs::path alice = home() / "kivery" / "alice";

  std::map<std::string, std::string> doctor_rows(bool fix) {
    std::vector<std::string> argv = {kKiv, "doctor", "--json"};
    if (fix) argv.push_back("--fix");
    const auto json = Json::parse(testing::run_command(argv).out);
    std::map<std::string, std::string> rows;
    for (const auto& check : json["checks"]) {
      rows[check["name"].get<std::string>()] =
          check["status"].get<std::string>() + ": " + check["detail"].get<std::string>();
    }
    return rows;
  }
};

TEST_F(JoinPosixTest, OnASignalJoinLeavesItsRecordSpoolAndInbox) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    testing::BackgroundProcess join({kKiv, "join", "alice"});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
    const auto sent = testing::run_command({kKiv, "send", "alice", "kept"});
    ASSERT_EQ(sent.out, "Sent to alice.\n") << sent.err;

    ::kill(static_cast<pid_t>(join.pid()), signal);
    EXPECT_EQ(join.wait(10s), 0) << join.err();
    EXPECT_NE(join.err().find("Left alice.\n"), std::string::npos) << join.err();
    EXPECT_FALSE(fs::exists(alice / "ready"));
    EXPECT_FALSE(lookup_address("alice", home() / "kivery"));
    EXPECT_TRUE(fs::exists(alice / "info.json"));
    EXPECT_TRUE(fs::exists(alice / "spool.db"));
    EXPECT_EQ(testing::sql_rows(alice / "spool.db", "SELECT body FROM messages"),
              (std::vector<std::vector<std::string>>{{"kept"}}));
    testing::sql_exec(alice / "spool.db", "DELETE FROM messages");
  }
}

// A reader that takes nothing holds join's writer in a write for good: a signal still makes join
// leave at once, and what it could not show is counted.
TEST_F(JoinPosixTest, ASignalEndsAJoinWhoseOutputIsNotRead) {
  testing::BackgroundProcess join({kKiv, "join", "alice", "--json"}, testing::OutputTo::Pipe);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
  constexpr int kSends = 10;
  const std::string filler(16 * 1024, '.');  // ten of them are more than a pipe holds
  for (int i = 0; i < kSends; ++i) {
    const auto sent = testing::run_command({kKiv, "send", "alice", filler});
    ASSERT_EQ(sent.out, "Sent to alice.\n") << sent.err;
  }
  const auto start = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(join.pid()), SIGTERM);
  EXPECT_EQ(join.wait(10s), 0) << join.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(alice / "ready"));
  EXPECT_FALSE(lookup_address("alice", home() / "kivery"));

  std::string shown;
  for (std::string more; !(more = join.read_output(500ms)).empty();) shown += more;
  const auto lines = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
  EXPECT_LT(lines, static_cast<std::size_t>(kSends));
  const std::string said = std::to_string(kSends - lines) + " messages not shown";
  EXPECT_NE(join.err().find("kiv: " + said), std::string::npos) << join.err();
}

TEST_F(JoinPosixTest, LeavingRemovesTheRegistryRowOnlyWhileItIsItsOwn) {
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
  // Another process has entered itself under the same id meanwhile.
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:9", 7, "later", home() / "kivery"));
  ::kill(static_cast<pid_t>(join.pid()), SIGTERM);
  EXPECT_EQ(join.wait(10s), 0) << join.err();
  EXPECT_EQ(lookup_pid("alice", home() / "kivery"), 7u);
}

// A join whose parent is gone, killed hard: its ready marker and registry row stay behind, and
// they are exactly what the doctor reports and repairs.
TEST_F(JoinPosixTest, AfterAHardKillTheDoctorFindsAndCleansWhatIsLeft) {
  // Orphans come to this process, so the killed join can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The shell starts join, prints its pid and ends once join is ready: join's recorded parent
  // is gone from then on.
  const std::string script =
      "\"$0\" join alice >/dev/null 2>&1 & echo $!; "
      "while [ ! -e \"$1/ready\" ]; do sleep 0.02; done";
  const auto started = testing::run_command({"/bin/sh", "-c", script, kKiv, alice.string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const pid_t pid = std::stoi(started.out);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  auto rows = doctor_rows(false);
  EXPECT_EQ(rows["perch:alice"], "warn: stale (pid + parent_pid dead)");
  EXPECT_EQ(rows["registry"], "warn: 0 alive, 1 stale");
  rows = doctor_rows(true);
  EXPECT_EQ(rows["perch:alice"], "warn: stale -- removed ready file");
  EXPECT_EQ(rows["registry"], "warn: 0 alive, 1 stale -- cleaned");
  rows = doctor_rows(false);
  EXPECT_EQ(rows["stale perches"], "pass: 0 active, 0 stale");
  EXPECT_EQ(rows["registry"], "pass: no entries");
  EXPECT_TRUE(fs::exists(alice / "info.json"));

  // And the perch can be joined again.
  testing::BackgroundProcess again({kKiv, "join", "alice"});
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << again.err();
}

}  // namespace
}  // namespace kiv
