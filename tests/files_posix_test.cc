// Existence and reading through symbolic links.

#include <gtest/gtest.h>

#include "common/files.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(FilesPosix, ExistenceFollowsLinks) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  fs::create_symlink(home / "nowhere", home / "dangling");
  fs::create_directory_symlink(home, home / "loop");
  EXPECT_FALSE(entry_exists(home / "dangling"));
  EXPECT_TRUE(entry_exists(home / "loop"));
  EXPECT_FALSE(read_file(home / "loop"));      // a directory cannot be read as a file
  EXPECT_FALSE(read_file(home / "dangling"));  // nor can a missing one
  testing::write_file(home / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(home / "f"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace kiv
