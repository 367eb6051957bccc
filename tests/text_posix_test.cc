#include <gtest/gtest.h>

#include "common/text.h"

namespace kiv {
namespace {

TEST(TextPosix, PathBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text(std::filesystem::path("bad\xFF")), "bad\xEF\xBF\xBD");
  EXPECT_EQ(utf8_path("raw\xFF").native(), "raw\xFF");  // POSIX paths are bytes
}

}  // namespace
}  // namespace kiv
