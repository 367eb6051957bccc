#pragma once
// The fixture of kiv hook idle's tests: a perch "alice" of the session "5e55" with no join (its
// messages wait in its spool), and a child process of the test standing for the host's process.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/home.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "support.h"

namespace kiv::testing {

class IdleHookTest : public HomeTest {
 protected:
  IdleHookTest() {
    EXPECT_TRUE(open_spool("alice", kivery_dir()));
    EXPECT_TRUE(remember_session(kivery_dir(), "5e55", "alice"));
  }

  ScopedEnv kiv_{"KIV", std::nullopt};
  ScopedEnv attended_{"CLAUDE_CODE_SESSION_ATTENDED", "1"};
  ChildProcess host_;
  ScopedEnv host_pid_{"CLAUDE_PID", std::to_string(host_.pid())};

  static constexpr const char* kStop =
      R"({"session_id":"5e55","hook_event_name":"Stop","stop_hook_active":false})";

  // `kiv hook idle` started with the event on its standard input.
  static std::unique_ptr<BackgroundProcess> start_waiter(const std::string& event = kStop) {
    auto waiter = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kKiv, "hook", "idle"}, OutputTo::File, InputFrom::Pipe);
    EXPECT_TRUE(waiter->write_input(event));
    waiter->close_input();
    return waiter;
  }

  // Two waiters started at once, as the host starts one at each stop: one of them finds the
  // other's lock and ends at once with nothing to say. The other, which holds the lock; none
  // when that did not happen.
  static std::unique_ptr<BackgroundProcess> waiting_waiter() {
    auto first = start_waiter();
    auto second = start_waiter();
    std::unique_ptr<BackgroundProcess>* ended = nullptr;
    const bool one_ended = eventually([&] {
      if (first->wait(std::chrono::milliseconds(0))) ended = &first;
      if (!ended && second->wait(std::chrono::milliseconds(0))) ended = &second;
      return ended != nullptr;
    });
    if (!one_ended) {
      ADD_FAILURE() << "neither waiter found the other's lock";
      return nullptr;
    }
    EXPECT_EQ((*ended)->wait(std::chrono::milliseconds(0)), 0) << (*ended)->err();
    EXPECT_EQ((*ended)->out(), "");
    EXPECT_EQ((*ended)->err(), "");
    auto& other = ended == &first ? second : first;
    if (other->wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "both waiters ended: " << other->err();
      return nullptr;
    }
    return std::move(other);
  }

  void send(const std::string& body) {
    const auto sent = run_command({kKiv, "send", "--from", "bob", "alice", body});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }

  std::uint64_t pending() { return pending_count("alice", kivery_dir()).value_or(99); }
};

}  // namespace kiv::testing
