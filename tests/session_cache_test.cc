#include "common/session_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/kivery.h"
#include "support.h"

namespace kiv {
namespace {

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

}  // namespace
}  // namespace kiv
