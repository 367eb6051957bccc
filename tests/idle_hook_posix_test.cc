// kiv hook idle ended by the host as POSIX hosts end a hook: the termination signal, at any
// moment, while it waits or as it hands a message over.

#include <signal.h>

#include <random>
#include <thread>

#include "idle_hook_test.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

using testing::IdleHookTest;

TEST_F(IdleHookTest, TheTerminationSignalWhileItWaitsTakesNothing) {
  const auto waiter = waiting_waiter();
  ASSERT_TRUE(waiter);
  ASSERT_EQ(::kill(static_cast<pid_t>(waiter->pid()), SIGTERM), 0);
  EXPECT_EQ(waiter->wait(15s), -1) << "ended by the signal";
  send("after the end");
  EXPECT_EQ(pending(), 1u);
}

// Whenever the signal comes, the message is either handed over (exit 2, on standard error, gone)
// or still waiting: never gone without being handed over.
TEST_F(IdleHookTest, AWaiterEndedAtAnyMomentOfItsHandingOverLosesNothing) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 6000);
  int handed_over = 0, ended = 0;
  for (int round = 0; round < 24; ++round) {
    const std::string body = "round " + std::to_string(round);
    const auto waiter = waiting_waiter();
    ASSERT_TRUE(waiter);
    send(body);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(static_cast<pid_t>(waiter->pid()), SIGTERM);
    const auto code = waiter->wait(15s);
    ASSERT_TRUE(code);
    if (*code == 2) {
      ++handed_over;
      EXPECT_NE(waiter->err().find("\n" + body + "\n"), std::string::npos) << waiter->err();
      EXPECT_EQ(pending(), 0u) << body;
    } else {
      ++ended;
      EXPECT_EQ(*code, -1) << waiter->err();
      EXPECT_EQ(pending(), 1u) << body << " taken by a waiter the host ended";
      // Taken by the next reader, as the next stop's waiter would.
      const auto taken = testing::run_command({testing::kKiv, "inbox", "alice"});
      EXPECT_NE(taken.out.find(body), std::string::npos) << taken.out;
    }
  }
  // How often each way came about, for the test's XML output.
  RecordProperty("handed_over", handed_over);
  RecordProperty("ended", ended);
}

}  // namespace
}  // namespace kiv
