// Files created whole, and renames that replace or claim.

#include "common/file_system.h"

#include <gtest/gtest.h>

#include "support.h"

namespace kiv {
namespace {

TEST(Platform, NewFilesAndRenames) {
  testing::TempDir temp;
  const auto file = temp.path() / "f";
  ASSERT_TRUE(write_new_file(file, "one", FileSync::Durable));
  for (const FileSync sync : {FileSync::Buffered, FileSync::Durable}) {
    EXPECT_FALSE(write_new_file(file, "two", sync));  // never over an existing entry
  }
  EXPECT_EQ(testing::read_file_or_empty(file), "one");
  EXPECT_FALSE(write_new_file(temp.path() / "missing" / "f", "x", FileSync::Buffered));
  ASSERT_TRUE(write_new_file(temp.path() / "g", "new", FileSync::Buffered));
  ASSERT_TRUE(rename_replacing(temp.path() / "g", file));  // replaces in one step
  EXPECT_EQ(testing::read_file_or_empty(file), "new");
  EXPECT_FALSE(rename_replacing(temp.path() / "g", file));  // the source is gone
  EXPECT_TRUE(sync_directory(temp.path()));
}

}  // namespace
}  // namespace kiv
