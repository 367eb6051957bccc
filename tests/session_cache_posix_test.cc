// The session cache's lock is the OS's: held by another process it keeps writers out, and it goes
// with that process when it is killed.

#include <gtest/gtest.h>

#include <thread>

#include "common/home.h"
#include "common/session_cache.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionCachePosixTest : public testing::HomeTest {};

TEST_F(SessionCachePosixTest, AKilledHolderLeavesTheCacheUsable) {
  const fs::path kivery = kivery_dir();
  // flock(1) takes the same lock on the kivery as kiv's writers and holds it while its child
  // sleeps (-o: the child does not hold it too).
  testing::BackgroundProcess holder({"/usr/bin/flock", "-o", path_text(kivery), "sleep", "60"});
  // Held once a lock that does not wait (flock -n) is refused.
  ASSERT_TRUE(testing::eventually([&] {
    return holder.wait(0ms).has_value() ||
           testing::run_command({"/usr/bin/flock", "-n", path_text(kivery), "true"}).exit_code != 0;
  }));
  ASSERT_FALSE(holder.wait(0ms).has_value()) << holder.err();
  EXPECT_FALSE(remember_session(kivery, "s1", "alice")) << "a held lock keeps writers out";
  holder.kill();
  EXPECT_TRUE(remember_session(kivery, "s1", "alice"));
  EXPECT_EQ(session_perch(kivery, "s1"), "alice");
}

}  // namespace
}  // namespace kiv
