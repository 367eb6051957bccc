// Whole-file replacement while other threads read the same file.

#include "common/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReaderSeesTheOldFileOrTheNewOneNeverAPart) {
  testing::TempDir temp;
  const fs::path file = temp.path() / ".session-cache";
  // Large enough that a write takes many system calls, so a reader can meet one half done.
  const std::string contents[2] = {std::string(1 << 18, 'a'), std::string(1 << 18, 'b')};
  ASSERT_TRUE(replace_file(file, contents[0]));
  std::atomic<bool> done{false};
  std::atomic<int> replaced{0};
  std::thread writer([&] {
    for (int i = 1; i <= 100; ++i) {
      if (replace_file(file, contents[i % 2])) ++replaced;
    }
    done = true;
  });
  int reads = 0, missing = 0;
  std::vector<std::size_t> torn;  // the sizes of what was read when it was neither file
  while (!done) {
    const auto text = read_file(file);
    ++reads;
    if (!text) {
      ++missing;
    } else if (*text != contents[0] && *text != contents[1]) {
      torn.push_back(text->size());
    }
  }
  writer.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads << " reads saw a part, first of "
                            << torn.front() << " bytes";
  if (testing::rename_over_keeps_file_readable()) {
    EXPECT_EQ(missing, 0) << "of " << reads;
  }
  // Windows refuses a replacement while a reader holds the file open; most still go through.
  EXPECT_GT(replaced, 0);
  // The new content came through a file of its own, which is gone again.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{file});
}

TEST(Files, ReplaceMakesTheFileAndEmptiesIt) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "poison";
  EXPECT_TRUE(replace_file(file, "x\n"));
  EXPECT_EQ(read_file(file), "x\n");
  EXPECT_TRUE(replace_file(file, ""));
  EXPECT_EQ(read_file(file), "");
  fs::create_directory(temp.path() / "dir");
  testing::write_file(temp.path() / "dir" / "inside", "");
  EXPECT_FALSE(replace_file(temp.path() / "dir", "x"));  // a directory with entries stays
  EXPECT_FALSE(replace_file(temp.path() / "missing" / "poison", ""));
  EXPECT_FALSE(entry_exists(temp.path() / "missing"));
}

}  // namespace
}  // namespace kiv
