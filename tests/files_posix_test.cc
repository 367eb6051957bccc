// Existence, reading and making directories through symbolic links.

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

// A link to a directory is one when links are followed and never as it is; a dangling link is
// missing when followed, yet nothing can be made in its place, and its target is never made.
TEST(FilesPosix, MakeDirectoryJudgesLinksByItsRule) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  fs::create_directory(home / "dir");
  fs::create_directory_symlink(home / "dir", home / "linked");
  fs::create_symlink(home / "nowhere", home / "dangling");
  EXPECT_TRUE(make_directory(home / "linked", LinkRule::Follow));
  const auto linked = make_directory(home / "linked", LinkRule::AsIs);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().fault, DirectoryFault::NotADirectory);
  const auto followed = make_directory(home / "dangling", LinkRule::Follow);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().fault, DirectoryFault::CannotCreate);
  const auto as_is = make_directory(home / "dangling", LinkRule::AsIs);
  ASSERT_FALSE(as_is);
  EXPECT_EQ(as_is.error().fault, DirectoryFault::NotADirectory);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "nowhere")));
  EXPECT_TRUE(fs::is_symlink(home / "linked"));
}

}  // namespace
}  // namespace kiv
