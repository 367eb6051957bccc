#include "common/perch_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PerchWaitTest : public ::testing::Test {
 protected:
  PerchWaitTest() { fs::create_directories(perch_ / "inbox"); }

  testing::TempDir temp_;
  fs::path perch_ = temp_.path() / "kivery" / "p";
};

TEST_F(PerchWaitTest, ACancelFromAnotherThreadEndsTheWaitAtOnce) {
  CancelSignal cancel;
  std::atomic<int> asked{0};
  const auto never = [&] {
    ++asked;
    return false;
  };
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel.raise();
  });
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_arrival(perch_, start + 60s, never, {.cancel = &cancel}), WaitEnd::Cancelled);
  EXPECT_LT(Clock::now() - start, 10s);
  raiser.join();
  EXPECT_GE(asked.load(), 1);  // it looked at once, before the raise

  // Raised before the wait: it ends before looking, even with a message there.
  asked = 0;
  EXPECT_EQ(wait_for_arrival(perch_, Clock::now() + 60s, [&] { return ++asked > 0; },
                             {.cancel = &cancel}),
            WaitEnd::Cancelled);
  EXPECT_EQ(asked.load(), 0);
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

}  // namespace
}  // namespace kiv
