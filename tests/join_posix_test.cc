// kiv join leaving on a signal, and what a hard kill leaves for the doctor (POSIX signals).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

// The resident memory of a process in KiB (VmRSS in /proc/PID/status); 0 when unreadable.
std::size_t resident_kib(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
    std::size_t messages = 0;
    for (const auto& e : fs::directory_iterator(alice / "inbox")) {
      messages += e.path().extension() == ".msg";
    }
    EXPECT_EQ(messages, 1u);
    fs::remove_all(alice / "inbox");
  }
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

// Senders announce frames, send all but their last byte and hold on: sixty of the largest, then
// six hundred of 100 kB. Join keeps what its buffer budget allows and resets the rest (their
// senders spool), still takes an ordinary message meanwhile, and gives the memory back once they
// are gone.
TEST_F(JoinPosixTest, FramesHeldOpenStayWithinTheBufferBudget) {
  raise_open_file_limit();
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
  const auto text = lookup_address("alice", home() / "kivery");
  ASSERT_TRUE(text);
  const auto address = parse_socket_address(*text);
  ASSERT_TRUE(address);
  const std::size_t idle = resident_kib(join.pid());
  ASSERT_GT(idle, 0u);

  // Opens `count` connections that each send all of a frame of `length` but its last byte; the
  // ones whose whole write went through.
  const auto hold = [&](std::uint32_t length, int count) {
    std::string almost(4 + length - 1, 'x');
    for (int i = 0; i < 4; ++i) almost[i] = static_cast<char>(length >> (24 - 8 * i));
    std::vector<TcpConnection> held;
    for (int i = 0; i < count; ++i) {
      auto connection = tcp_connect(*address, 5s);
      EXPECT_TRUE(connection) << "connection " << i;
      if (connection && tcp_write_all(*connection, almost)) held.push_back(std::move(*connection));
    }
    return held;
  };
  // What is left in the sockets' buffers is read within moments; memory stays bounded all along.
  const auto most_within_moments = [&] {
    std::size_t most = 0;
    for (int i = 0; i < 25; ++i) {
      most = std::max(most, resident_kib(join.pid()));
      std::this_thread::sleep_for(20ms);
    }
    return most;
  };
  const auto given_back = [&] {
    std::size_t now = 0;
    const bool back = testing::eventually(
        [&] {
          now = resident_kib(join.pid());
          return now < idle + 16 * 1024;
        },
        5s);
    EXPECT_TRUE(back) << "idle at " << idle << " KiB, now " << now << " KiB";
  };

  auto held = hold(kMaxFrameText, 60);
  EXPECT_LT(most_within_moments(), 100u * 1024) << "idle at " << idle << " KiB";
  // Large frames must leave 8 MiB of the 64 MiB free: three of the largest fit. A refused write
  // fails, since join resets it as soon as it has read the prefix.
  EXPECT_EQ(held.size(), 3u);
  EXPECT_TRUE(testing::eventually([&] { return occurrences(join.err(), "does not fit") == 57; }))
      << join.err();
  const auto sent = testing::run_command({kKiv, "send", "--json", "alice", "meanwhile"});
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  EXPECT_TRUE(testing::eventually([&] {
    return join.out().find("meanwhile") != std::string::npos;
  })) << join.out();
  held.clear();
  given_back();

  // Many smaller buffers come from the C library's heap rather than from mappings of their own.
  held = hold(100'000, 600);
  EXPECT_LT(most_within_moments(), 100u * 1024) << "idle at " << idle << " KiB";
  held.clear();
  given_back();
  EXPECT_FALSE(join.wait(0ms)) << join.err();
}

}  // namespace
}  // namespace kiv
