// The wait for a message to reach a perch: in this process against a real perch, and through
// real `kiv inbox --wait` processes woken by `kiv send` and by files landing in the inbox.

#include "common/perch_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home.h"
#include "common/inbox_files.h"
#include "common/spool.h"
#include "inbox_writer.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::store_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kKiv;

class PerchWaitTest : public testing::HomeTest {
 protected:
  PerchWaitTest() { fs::create_directories(perch_ / "inbox"); }

  // Whether a message waits in the perch, as inbox --wait asks it, counting the looks.
  bool message_waits() {
    ++looks_;
    if (!list_messages(perch_ / "inbox").files.empty()) return true;
    if (!fs::exists(perch_ / "spool.db")) return false;
    const auto pending = pending_count("p", kivery_);
    return pending && *pending > 0;
  }

  // Runs `land` on another thread after `after`, and waits (up to a minute) for the message.
  WaitEnd wait_while(const std::function<void()>& land, std::chrono::milliseconds after = 300ms) {
    std::thread lander([&] {
      std::this_thread::sleep_for(after);
      land();
    });
    const auto end =
        wait_for_arrival(perch_, Clock::now() + 60s, [&] { return message_waits(); }, {});
    lander.join();
    return end;
  }

  fs::path kivery_ = kivery_dir();
  fs::path perch_ = kivery_ / "p";
  std::atomic<int> looks_{0};
};

// Each way a message lands wakes the wait at once. Nothing else wakes it: with no time-out
// before a minute and no polling, a wait that ends within seconds was woken by the landing.
TEST_F(PerchWaitTest, EachWayAMessageLandsWakesTheWait) {
  const struct {
    const char* how;
    std::function<void(const fs::path& spool)> land;
    bool marked_before = false;  // ".has-messages" there before the wait begins
  } cases[] = {
      {"queued in the spool",
       [&](const fs::path&) { ASSERT_TRUE(enqueue_message("p", "s", "hi", kivery_)); }},
      {"a receiver's batch, the marker there already",
       [&](const fs::path&) {
         auto spool = open_receiving_spool(perch_);
         ASSERT_TRUE(spool);
         ASSERT_TRUE(store_arrived(*spool, perch_, {{"s", "hi", "2026-01-01T00:00:00.000Z"}}));
       },
       true},
      {"a row another program wrote, without the marker",
       [](const fs::path& spool) {
         testing::sql_exec(spool,
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'x', 0)");
       }},
      {"a file in the inbox",
       [&](const fs::path&) {
         ASSERT_TRUE(store_message(perch_ / "inbox", {"s", "hi", "2026-01-01T00:00:00.000Z"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(perch_);
    fs::create_directories(perch_ / "inbox");
    ASSERT_TRUE(open_spool("p", kivery_));
    if (c.marked_before) testing::write_file(perch_ / ".has-messages", "");
    const auto start = Clock::now();
    EXPECT_EQ(wait_while([&] { c.land(perch_ / "spool.db"); }), WaitEnd::Arrived);
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

// While nothing lands the wait does not look: its own looks (which open the spool, and so make
// and remove SQLite's files beside it) do not wake it, nor do other entries of the perch.
TEST_F(PerchWaitTest, AnIdleWaitDoesNotLook) {
  ASSERT_TRUE(open_spool("p", kivery_));
  testing::write_file(perch_ / "info.json", "{}");
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    testing::write_file(perch_ / "ready", "");
    testing::write_file(perch_ / "inbox" / ".something.part", "x");
  });
  EXPECT_EQ(wait_for_arrival(perch_, Clock::now() + 1500ms, [&] { return message_waits(); }, {}),
            WaitEnd::TimedOut);
  other.join();
  EXPECT_EQ(looks_.load(), 1);
}

// The perch removed and made again during the wait, or made only during it: the wait watches
// anew and sees what lands in the new one. A wait does not keep the perch from being removed.
TEST_F(PerchWaitTest, APerchRemovedAndMadeAgainIsWatchedAgain) {
  ASSERT_TRUE(open_spool("p", kivery_));
  testing::write_file(perch_ / "info.json", "{}");
  const auto start = Clock::now();
  EXPECT_EQ(wait_while([&] {
              std::error_code ec;
              fs::remove_all(perch_, ec);
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_TRUE(testing::eventually([&] { return !fs::exists(perch_); }, 5s));
              std::this_thread::sleep_for(300ms);
              ASSERT_TRUE(enqueue_message("p", "s", "into the new perch", kivery_));
            }),
            WaitEnd::Arrived);
  EXPECT_LT(Clock::now() - start, 10s);

  fs::remove_all(perch_);
  EXPECT_EQ(wait_while([&] { ASSERT_TRUE(enqueue_message("p", "s", "made", kivery_)); }),
            WaitEnd::Arrived);
}

TEST_F(PerchWaitTest, ACancelFromAnotherThreadEndsTheWaitAtOnce) {
  CancelSignal cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel.raise();
  });
  const auto start = Clock::now();
  EXPECT_EQ(
      wait_for_arrival(perch_, start + 60s, [&] { return message_waits(); }, {.cancel = &cancel}),
      WaitEnd::Cancelled);
  EXPECT_LT(Clock::now() - start, 10s);
  raiser.join();
  EXPECT_EQ(looks_.load(), 1);  // it looked at once, before the raise

  // Raised before the wait: it ends before looking, even with a message there.
  ASSERT_TRUE(enqueue_message("p", "s", "hi", kivery_));
  EXPECT_EQ(wait_for_arrival(perch_, Clock::now() + 60s, [&] { return message_waits(); },
                             {.cancel = &cancel}),
            WaitEnd::Cancelled);
  EXPECT_EQ(looks_.load(), 1);
}

TEST_F(PerchWaitTest, ProgressIsReportedOnTheWaitingThreadWhileItWaits) {
  int calls = 0;
  bool elsewhere = false;
  const auto waiter = std::this_thread::get_id();
  const WaitControl control{.on_progress =
                                [&] {
                                  ++calls;
                                  elsewhere = elsewhere || std::this_thread::get_id() != waiter;
                                },
                            .progress_every = 40ms};
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_arrival(
                perch_, start + 600ms, [] { return false; }, control),
            WaitEnd::TimedOut);
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_GE(calls, 5);  // 15 periods; a loaded machine may run late, but not this late
  EXPECT_FALSE(elsewhere);
  // Something that is there at once needs no progress.
  calls = 0;
  EXPECT_EQ(wait_for_arrival(
                perch_, Clock::now() + 60s, [] { return true; }, control),
            WaitEnd::Arrived);
  EXPECT_EQ(calls, 0);
}

// A waiting `kiv inbox --wait` returns with the message when `kiv send` queues one, and when a
// receiver leaves one in the inbox.
TEST_F(PerchWaitTest, AWaitingInboxProcessWakesWhenAMessageLands) {
  const struct {
    const char* how;
    std::function<void()> land;
  } cases[] = {
      {"kiv send",
       [] {
         EXPECT_EQ(testing::run_command({kKiv, "send", "--from", "s", "p", "hi"}).exit_code, 0);
       }},
      {"a file in the inbox",
       [&] {
         ASSERT_TRUE(store_message(perch_ / "inbox", {"s", "hi", "2026-01-01T00:00:00.000Z"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    testing::BackgroundProcess inbox({kKiv, "inbox", "p", "--wait", "60", "--json"});
    std::this_thread::sleep_for(500ms);  // waiting by now, as a rule; if not, it finds it at once
    const auto start = Clock::now();
    c.land();
    ASSERT_EQ(inbox.wait(20s), 0) << inbox.err();
    EXPECT_LT(Clock::now() - start, 10s);
    const auto json = nlohmann::json::parse(inbox.out());
    ASSERT_EQ(json["messages"].size(), 1u) << inbox.out();
    EXPECT_EQ(json["messages"][0]["body"], "hi");
  }
}

// A waiting `kiv inbox --wait` does not keep `kiv stop` from removing its perch (a working one
// goes whole), on Windows either, where the wait holds the perch's directory open.
TEST_F(PerchWaitTest, AWaitingInboxDoesNotKeepStopFromRemovingThePerch) {
  testing::write_file(perch_ / "info.json",
                      testing::info_json(std::to_string(testing::dead_pid()), "working"));
  ASSERT_TRUE(open_spool("p", kivery_));
  testing::BackgroundProcess inbox({kKiv, "inbox", "p", "--wait", "60"});
  // Waiting by now, as a rule (a wait starts within milliseconds); one that starts after the
  // stop waits for the perch to come back all the same, so the checks below hold either way.
  std::this_thread::sleep_for(500ms);
  const auto stopped = testing::run_command({kKiv, "stop", "p"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(perch_); }, 5s));
  EXPECT_FALSE(inbox.wait(0ms).has_value());  // still waiting, for the perch to come back
}

}  // namespace
}  // namespace kiv
