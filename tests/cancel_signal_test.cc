// The cancel signal and the wait for it.

#include "common/cancel_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A raise from another thread ends a wait at once and stays raised for every later wait, also
// once the signal has moved; without a raise the wait lasts its limit.
TEST(Platform, CancelSignalEndsWaitsAtOnceAndStaysRaised) {
  CancelSignal cancel;
  auto start = steady_clock::now();
  EXPECT_FALSE(wait_for_cancel(&cancel, milliseconds(200)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  EXPECT_FALSE(wait_for_cancel(nullptr, milliseconds(50)));

  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.raise();
  });
  start = steady_clock::now();
  EXPECT_TRUE(wait_for_cancel(&cancel, std::chrono::seconds(30)));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  raiser.join();
  EXPECT_TRUE(cancel.raised());
  CancelSignal moved(std::move(cancel));
  EXPECT_TRUE(moved.raised());
  EXPECT_TRUE(wait_for_cancel(&moved, std::chrono::seconds(30)));
  moved.raise();  // again: nothing changes
  EXPECT_TRUE(wait_for_cancel(&moved, milliseconds(0)));
  EXPECT_FALSE(CancelSignal().raised());
}

}  // namespace
}  // namespace kiv
