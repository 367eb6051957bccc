// Whole-file replacement while other threads read the same file.

#include "common/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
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

// What make_directory finds or makes, by either link rule (links themselves: files_posix_test).
TEST(Files, MakeDirectoryMakesOrJudgesWhatIsThere) {
  testing::TempDir temp;
  testing::write_file(temp.path() / "file", "x");
  fs::create_directory(temp.path() / "dir");
  const struct {
    fs::path dir;
    std::optional<DirectoryFault> fault;
  } cases[] = {
      {temp.path() / "a" / "b" / "c", std::nullopt},  // made with its parents
      {temp.path() / "dir", std::nullopt},
      {temp.path() / "file", DirectoryFault::NotADirectory},
      {temp.path() / "file" / "under", DirectoryFault::CannotCreate},
  };
  for (const LinkRule links : {LinkRule::Follow, LinkRule::AsIs}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dir.string());
      const auto made = make_directory(c.dir, links);
      ASSERT_EQ(made.has_value(), !c.fault);
      if (!c.fault) {
        EXPECT_TRUE(fs::is_directory(c.dir));
        continue;
      }
      EXPECT_EQ(made.error().fault, *c.fault);
      EXPECT_EQ(made.error().cause.empty(), *c.fault == DirectoryFault::NotADirectory);
    }
  }
  EXPECT_EQ(testing::read_file_or_empty(temp.path() / "file"), "x");
}

}  // namespace
}  // namespace kiv
