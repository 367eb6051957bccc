// The wait for another process's end, on real child processes.

#include <gtest/gtest.h>

#include <thread>

#include "common/cancel_signal.h"
#include "common/process.h"
#include "common/process_exit.h"
#include "support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(ProcessExit, TheWaitEndsWhenTheProcessEndsAndNotBefore) {
  testing::ChildProcess child;
  auto watch = watch_process_exit(child.pid());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(wait_for_process_exit(*watch, nullptr, 50ms)) << "the limit passed";
  CancelSignal cancel;
  cancel.raise();
  EXPECT_FALSE(wait_for_process_exit(*watch, &cancel, 10s)) << "cancelled";

  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    child.kill_unreaped();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_process_exit(*watch, nullptr, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  killer.join();
  // Ended but not yet reaped (a zombie, a handle still held): it has ended all the same.
  EXPECT_TRUE(wait_for_process_exit(*watch, nullptr, 0ms));
  EXPECT_FALSE(watch_process_exit(child.pid()));
}

TEST(ProcessExit, NoWatchForAProcessThatDoesNotRun) {
  for (const std::uint32_t pid : {testing::dead_pid(), 0u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(watch_process_exit(pid)) << pid;
  }
  EXPECT_TRUE(watch_process_exit(current_pid()));
}

}  // namespace
}  // namespace kiv
