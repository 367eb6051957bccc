// kiv with a hub: real nats-servers on 127.0.0.1, kiv run as a whole program in a home of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/spool.h"
#include "nats_server.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Clock = std::chrono::steady_clock;

class HubTest : public HomeTest {
 protected:
  // A credentials file of the user's own, readable by nobody else.
  std::string credentials(const std::string& first_line) {
    const fs::path file = outside() / "creds";
    write_file(file, first_line + "\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file.string();
  }
};

TEST_F(HubTest, SendListAndDoctorSayWithinTwoSecondsThatTheHubCannotBeReached) {
  // One port where nothing listens, and one whose listener takes connections but never speaks
  // (a hub that hangs): neither may hold a command past the 2 s of a connect.
  std::uint16_t silent = 0;
  const auto listener = listen_on_loopback(&silent);
  ASSERT_GE(listener, 0);
  std::uint16_t closed = 0;
  close_socket(listen_on_loopback(&closed));
  fs::create_directories(perch("bob"));
  for (const std::uint16_t port : {closed, silent}) {
    const std::string hub = "nats://127.0.0.1:" + std::to_string(port);
    ScopedEnv env("KIV_HUB", hub);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
          std::vector<std::string>{kKiv, "list"}, std::vector<std::string>{kKiv, "doctor"}}) {
      const auto started = Clock::now();
      const auto run = run_command(command);
      const auto took = Clock::now() - started;
      EXPECT_EQ(run.exit_code, 1) << command[1] << " " << port << run.err;
      EXPECT_NE((run.out + run.err).find("cannot reach the hub " + hub), std::string::npos)
          << command[1] << ": " << run.out << run.err;
      EXPECT_LT(took, std::chrono::milliseconds(2700)) << command[1] << " " << port;
    }
  }
  // Nothing was claimed sent, and nothing went quietly into the spool here instead.
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
  close_socket(listener);
}

TEST_F(HubTest, ARefusedCredentialIsAnErrorNamingTheHubNeverAFallBack) {
  NatsServer server("authorization { users: [ {user: alice, password: secret} ] }");
  fs::create_directories(perch("bob"));
  ScopedEnv hub("KIV_HUB", server.url());
  struct Case {
    std::optional<std::string> credentials;
  };
  for (const auto& line :
       {std::optional<std::string>("alice:wrong"), std::optional<std::string>()}) {
    ScopedEnv creds("KIV_HUB_CREDS", line ? std::optional(credentials(*line)) : std::nullopt);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
          std::vector<std::string>{kKiv, "list"}}) {
      const auto run = run_command(command);
      EXPECT_EQ(run.exit_code, 1) << command[1];
      EXPECT_NE(run.err.find("the hub " + server.url() + " refused the credentials"),
                std::string::npos)
          << command[1] << ": " << run.err;
    }
  }
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
  ScopedEnv creds("KIV_HUB_CREDS", credentials("alice:secret"));
  const auto doctor = run_command({kKiv, "doctor"});
  for (const char* row : {"pass  hub ", "pass  hub auth        authenticated as alice",
                          "pass  hub jetstream   JetStream on", "pass  hub clock"}) {
    EXPECT_NE(doctor.out.find(row), std::string::npos) << row << "\n" << doctor.out;
  }
}

TEST_F(HubTest, RefusedSettingsStopEveryCommandThatWouldUseTheHub) {
  ScopedEnv hub("KIV_HUB", "nats://alice:secret@127.0.0.1:4222");
  fs::create_directories(perch("bob"));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
        std::vector<std::string>{kKiv, "list"}}) {
    const auto run = run_command(command);
    EXPECT_EQ(run.exit_code, 1) << command[1];
    EXPECT_NE(run.err.find("carries a user or password"), std::string::npos) << run.err;
  }
  const auto doctor = run_command({kKiv, "doctor"});
  EXPECT_NE(doctor.out.find("FAIL  hub "), std::string::npos) << doctor.out;
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
}

}  // namespace
}  // namespace kiv
