#include "common/session_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/home.h"
#include "common/paths.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class SessionCacheTest : public testing::HomeTest {};

TEST_F(SessionCacheTest, FindsTheLastPerchOfASession) {
  struct Case {
    const char* cache;
    const char* session;
    std::optional<std::string> perch;
  };
  const Case cases[] = {
      {"s1\talice\ns2\tbob\n", "s1", "alice"},
      {"s1\talice\ns2\tbob", "s2", "bob"},            // no final line feed
      {"s1\talice\r\ns1\tcarol\r\n", "s1", "carol"},  // the later line wins; CRLF
      {"s1\talice\n", "s", std::nullopt},             // a prefix of the session is not it
      {"xs1\talice\n", "s1", std::nullopt},           // nor is a longer one
      {"s1\t\n", "s1", std::nullopt},                 // no perch after the tab
      {"a\tb\talice\n", "a\tb", "alice"},             // the last tab ends the session
      {"s1 alice\n", "s1", std::nullopt},             // no tab
      {"s1\talice\n\xff\n", "s1", std::nullopt},      // not UTF-8: not read
      {"", "s1", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(kivery_dir() / ".session-cache", c.cache);
    EXPECT_EQ(session_perch(kivery_dir(), c.session), c.perch) << c.cache << " / " << c.session;
  }
}

TEST_F(SessionCacheTest, NoCacheNamesNoPerch) {
  EXPECT_EQ(session_perch(kivery_dir(), "s1"), std::nullopt);
}

// Writing: lines added once, under the lock.

class SessionCacheWriteTest : public testing::HomeTest {
 protected:
  fs::path kivery_ = kivery_dir();
  std::string cache() const { return testing::read_file_or_empty(session_cache_in(kivery_)); }
};

TEST_F(SessionCacheWriteTest, LinesAreAddedOnceAndTheLastLineOfASessionCounts) {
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
  // Only the lines of perches that are there stay; with none left, the cache goes.
  fs::create_directories(kivery_ / "bob");
  forget_sessions_without_perch(kivery_);
  EXPECT_EQ(cache(), "s2\tbob\n");
  fs::remove(kivery_ / "bob");
  forget_sessions_without_perch(kivery_);
  EXPECT_FALSE(fs::exists(session_cache_in(kivery_)));
}

TEST_F(SessionCacheWriteTest, TextsThatWouldSplitALineAreRefused) {
  for (const auto& [session, perch] : std::vector<std::pair<std::string, std::string>>{
           {"a\tb", "p"}, {"s", "p\nq"}, {"s\r", "p"}, {"", "p"}, {"s", ""}, {"s", "\xff"}}) {
    EXPECT_FALSE(remember_session(kivery_, session, perch)) << session << "/" << perch;
  }
  EXPECT_FALSE(fs::exists(session_cache_in(kivery_)));
}

TEST_F(SessionCacheWriteTest, ACacheThatIsNotTextIsLeftAlone) {
  testing::write_file(session_cache_in(kivery_), "s1\tal\xffice\n");
  EXPECT_FALSE(remember_session(kivery_, "s2", "bob"));
  EXPECT_EQ(session_perch(kivery_, "s1"), std::nullopt);
  EXPECT_EQ(cache(), "s1\tal\xffice\n");
}

TEST_F(SessionCacheWriteTest, WritersAtTheSameMomentLoseNoLine) {
  constexpr int kWriters = 6;
  constexpr int kLines = 25;
  ASSERT_TRUE(remember_session(kivery_, "old", "gone"));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string session = "s";
        session += std::to_string(w * kLines + i);
        std::string perch = "p";
        perch += std::to_string(w);
        EXPECT_TRUE(remember_session(kivery_, session, perch));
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
    std::string perch = "p";
    perch += std::to_string(n / kLines);
    EXPECT_EQ(session_perch(kivery_, session), perch) << session;
  }
  EXPECT_EQ(session_perch(kivery_, "old"), std::nullopt);
}

}  // namespace
}  // namespace kiv
