// kiv hook idle end to end: the waiter the host runs in the background at each stop, as real kiv
// processes against a temporary home, with a child process of the test as the host's process.

#include "idle_hook_test.h"

#include <memory>

#include "common/activity.h"
#include "common/directory_lock.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/text.h"
#include "kiv/stop.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::BackgroundProcess;
using testing::IdleHookTest;

TEST_F(IdleHookTest, AMessageSentWhileItWaitsWakesTheModelAndIsTakenOnce) {
  // A message queued in the spool of a perch nobody holds, and one that the perch's join receives.
  for (const bool joined : {false, true}) {
    std::unique_ptr<BackgroundProcess> join;
    if (joined) {
      join = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{testing::kKiv, "join", "alice"});
      ASSERT_TRUE(testing::await_join_ready(perch("alice"), *join)) << join->err();
    }
    const auto waiter = waiting_waiter();
    ASSERT_TRUE(waiter);
    // Nothing wakes it while nothing comes.
    EXPECT_FALSE(waiter->wait(300ms));
    const std::string body = joined ? "hello over tcp" : "hello from bob";
    send(body);
    ASSERT_EQ(waiter->wait(15s), 2) << waiter->err();
    EXPECT_NE(waiter->err().find("while you were idle"), std::string::npos) << waiter->err();
    EXPECT_NE(waiter->err().find("\n" + body + "\n"), std::string::npos) << waiter->err();
    EXPECT_EQ(waiter->out(), "");
    EXPECT_EQ(pending(), 0u) << "what it handed over is gone";
    EXPECT_FALSE(fs::exists(perch("alice") / ".has-messages"));
    if (join) (void)stop_result("alice", false);
  }
}

TEST_F(IdleHookTest, AMessageWaitingAtItsStartIsHandedOverAtOnce) {
  send("sent before the stop");
  const auto waiter = start_waiter();
  ASSERT_EQ(waiter->wait(15s), 2) << waiter->err();
  EXPECT_NE(waiter->err().find("\nsent before the stop\n"), std::string::npos) << waiter->err();
  EXPECT_EQ(pending(), 0u);
}

TEST_F(IdleHookTest, ThePromptHookEndsItWithNothingTaken) {
  // The perch is held, as its join holds it, so that the prompt hook starts no join.
  const auto held = try_lock_directory(perch("alice"));
  ASSERT_TRUE(held && *held);
  // The busy of the turn that just stopped, which the stop hook beside the waiter has not yet
  // written idle, does not end it.
  ASSERT_TRUE(write_activity(perch("alice"), Activity::Busy));
  const auto waiter = waiting_waiter();
  ASSERT_TRUE(waiter);
  EXPECT_FALSE(waiter->wait(200ms));
  const auto prompt = testing::run_command(
      {testing::kKiv, "hook", "prompt"},
      R"({"session_id":"5e55","hook_event_name":"UserPromptSubmit","prompt":"go on"})");
  ASSERT_EQ(prompt.exit_code, 0) << prompt.err;
  ASSERT_EQ(waiter->wait(15s), 0) << waiter->err();
  EXPECT_EQ(waiter->err(), "");
  // Once it has ended, a message waits for the next reader.
  send("sent while busy");
  EXPECT_EQ(pending(), 1u);
}

// The host starts the stop hook and the waiter at once. What waits as the turn stops is the stop
// hook's to hand over, as the model goes on; the waiter takes only what comes once the session is
// idle, so that no message reaches the model in a second, woken turn besides.
TEST_F(IdleHookTest, WhatWaitsAtTheStopIsTheStopHooksToHandOver) {
  const auto held = try_lock_directory(perch("alice"));  // as a join holds it
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(write_activity(perch("alice"), Activity::Busy));
  send("came during the turn");
  const auto waiter = waiting_waiter();
  ASSERT_TRUE(waiter);
  EXPECT_FALSE(waiter->wait(300ms)) << "taken while the turn has not stopped";
  const auto stop = [&](bool active) {
    return testing::run_command({testing::kKiv, "hook", "stop"},
                                std::string(R"({"session_id":"5e55","hook_event_name":"Stop",)") +
                                    R"("stop_hook_active":)" + (active ? "true}" : "false}"));
  };
  auto r = stop(false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("came during the turn"), std::string::npos) << r.out;
  EXPECT_EQ(pending(), 0u);
  // The model goes on, stops again, and is idle: the waiter hands over what comes next.
  r = stop(true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(waiter->wait(300ms)) << waiter->err();
  send("came while idle");
  ASSERT_EQ(waiter->wait(15s), 2) << waiter->err();
  EXPECT_NE(waiter->err().find("\ncame while idle\n"), std::string::npos) << waiter->err();
  EXPECT_EQ(waiter->err().find("came during the turn"), std::string::npos) << waiter->err();
  EXPECT_EQ(pending(), 0u);
}

TEST_F(IdleHookTest, TheEndOfTheHostsProcessEndsIt) {
  const auto waiter = waiting_waiter();
  ASSERT_TRUE(waiter);
  host_.kill_and_reap();
  ASSERT_EQ(waiter->wait(15s), 0) << waiter->err();
  EXPECT_EQ(waiter->err(), "");
  // The lock went with it: the next stop's waiter waits.
  testing::ChildProcess next_host;
  const testing::ScopedEnv next_pid("CLAUDE_PID", std::to_string(next_host.pid()));
  EXPECT_TRUE(waiting_waiter());
}

TEST_F(IdleHookTest, ItDoesNotWaitWhenTheSessionIsUnattendedOrItsHostIsGone) {
  send("waits for a person");
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"CLAUDE_CODE_SESSION_ATTENDED", "0"},
      {"CLAUDE_PID", std::to_string(testing::dead_pid())},
  };
  for (const auto& c : cases) {
    const testing::ScopedEnv env(c.name, c.value);
    const auto waiter = start_waiter();
    EXPECT_EQ(waiter->wait(15s), 0) << c.name << ": " << waiter->err();
    EXPECT_EQ(waiter->err(), "") << c.name;
    EXPECT_EQ(pending(), 1u) << c.name << ": nothing taken";
  }
}

TEST_F(IdleHookTest, WithoutAUsableClaudePidItWatchesTheNearestHostProcess) {
  // The test process is the waiter's nearest ancestor that is no shell.
  for (const char* value : {"", "0", "not a pid"}) {
    const testing::ScopedEnv env("CLAUDE_PID", value);
    const auto waiter = waiting_waiter();
    ASSERT_TRUE(waiter) << value;
    send(std::string("for ") + value);
    ASSERT_EQ(waiter->wait(15s), 2) << value << ": " << waiter->err();
    EXPECT_EQ(pending(), 0u) << value;
  }
}

TEST_F(IdleHookTest, ASessionWithNoPerchIsNotWaitedFor) {
  const auto waiter = start_waiter(R"({"session_id":"unknown-session","hook_event_name":"Stop"})");
  EXPECT_EQ(waiter->wait(15s), 0) << waiter->err();
  EXPECT_EQ(waiter->err(), "");
}

}  // namespace
}  // namespace kiv
