// The session cache: lines added once, the last line of a session counts, and writers at the same
// moment (session starts and stops) lose no line.

#include <gtest/gtest.h>

#include <thread>

#include "common/kivery.h"
#include "common/session_cache.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class SessionCacheTest : public testing::HomeTest {
 protected:
  fs::path kivery_ = kivery_dir();
  std::string cache() const { return testing::read_file_or_empty(session_cache_in(kivery_)); }
};

TEST_F(SessionCacheTest, LinesAreAddedOnceAndTheLastLineOfASessionCounts) {
  EXPECT_EQ(session_perch(kivery_, "s1"), std::nullopt) << "no cache yet";
  ASSERT_TRUE(remember_session(kivery_, "s1", "alice"));
  ASSERT_TRUE(remember_session(kivery_, "s2", "bob"));
  ASSERT_TRUE(remember_session(kivery_, "s1", "alice"));
  EXPECT_EQ(cache(), "s1\talice\ns2\tbob\n");
  ASSERT_TRUE(remember_session(kivery_, "s1", "carol"));
  EXPECT_EQ(session_perch(kivery_, "s1"), "carol");
  EXPECT_EQ(session_perch(kivery_, "s2"), "bob");
  EXPECT_EQ(session_perch(kivery_, "s"), std::nullopt);

  forget_session_perch(kivery_, "carol");
  EXPECT_EQ(cache(), "s1\talice\ns2\tbob\n");
  EXPECT_EQ(session_perch(kivery_, "s1"), "alice") << "the older line of the session stands again";
  forget_all_sessions(kivery_);
  EXPECT_FALSE(fs::exists(session_cache_in(kivery_)));
}

TEST_F(SessionCacheTest, TextsThatWouldSplitALineAreRefused) {
  for (const auto& [session, perch] : std::vector<std::pair<std::string, std::string>>{
           {"a\tb", "p"}, {"s", "p\nq"}, {"s\r", "p"}, {"", "p"}, {"s", ""}, {"s", "\xff"}}) {
    EXPECT_FALSE(remember_session(kivery_, session, perch)) << session << "/" << perch;
  }
  EXPECT_FALSE(fs::exists(session_cache_in(kivery_)));
}

TEST_F(SessionCacheTest, ACacheThatIsNotTextIsLeftAlone) {
  testing::write_file(session_cache_in(kivery_), "s1\tal\xffice\n");
  EXPECT_FALSE(remember_session(kivery_, "s2", "bob"));
  EXPECT_EQ(session_perch(kivery_, "s1"), std::nullopt);
  EXPECT_EQ(cache(), "s1\tal\xffice\n");
}

TEST_F(SessionCacheTest, WritersAtTheSameMomentLoseNoLine) {
  constexpr int kWriters = 6;
  constexpr int kLines = 25;
  ASSERT_TRUE(remember_session(kivery_, "old", "gone"));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string session = "s";
        session += std::to_string(w * kLines + i);
        EXPECT_TRUE(remember_session(kivery_, session, "p" + std::to_string(w)));
      }
    });
  }
  // A stop forgetting another perch meanwhile.
  threads.emplace_back([this] {
    for (int i = 0; i < kLines; ++i) forget_session_perch(kivery_, "gone");
  });
  for (auto& t : threads) t.join();
  for (int n = 0; n < kWriters * kLines; ++n) {
    std::string session = "s";
    session += std::to_string(n);
    EXPECT_EQ(session_perch(kivery_, session), "p" + std::to_string(n / kLines)) << session;
  }
  EXPECT_EQ(session_perch(kivery_, "old"), std::nullopt);
}

}  // namespace
}  // namespace kiv
