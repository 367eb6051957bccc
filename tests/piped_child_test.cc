// A piped child driven through the fake git: its output read line by line, a read that the
// cancel signal ends while the child runs on, and the end of its output once it ends.

#include "common/piped_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/cancel_signal.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PipedChild, ACancelEndsAReadAtOnceAndTheOutputEndsWithTheChild) {
  // The fake git's "stdin" reads its input to the end, then says how many bytes it read.
  auto child = start_piped_child({path_text(testing::fake_git_dir() / "git"), "stdin"});
  ASSERT_TRUE(child) << child.error();
  CancelSignal cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel.raise();
  });
  const auto started = Clock::now();
  const ChildLine cancelled = read_child_line(**child, started + 60s, &cancel);
  const auto waited = Clock::now() - started;
  raiser.join();
  EXPECT_EQ(cancelled.kind, ChildLineKind::Cancelled) << cancelled.text;
  // Woken by the signal, not by the deadline a minute away.
  EXPECT_LT(waited, 30s);

  // The child ran on meanwhile: it reads what it is given, answers, and its output ends with it.
  ASSERT_TRUE(write_child_input(**child, "hello"));
  close_child_input(**child);
  const ChildLine answer = read_child_line(**child, Clock::now() + 30s, nullptr);
  EXPECT_EQ(answer.kind, ChildLineKind::Line);
  EXPECT_EQ(answer.text, "5");
  const CancelSignal never;
  EXPECT_EQ(read_child_line(**child, Clock::now() + 30s, &never).kind, ChildLineKind::End);
  EXPECT_EQ(finish_child(**child, Clock::now() + 30s), 0);
}

}  // namespace
}  // namespace kiv
