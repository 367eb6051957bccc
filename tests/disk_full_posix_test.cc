// A full disk for real: a small tmpfs, filled up. Mounting one needs root (or the right to mount);
// without it these tests are skipped and say why.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/registry.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

class DiskFullTest : public testing::HomeTest {
 protected:
  fs::path disk = outside() / "disk";
  bool mounted = false;

  void SetUp() override {
    fs::create_directories(disk);
    // The disk holds the kivery, so only its user may write it (a tmpfs is made 1777 otherwise).
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs at " << disk << ": " << std::strerror(errno);
    }
    mounted = true;
  }

  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  // Writes a file on the disk until the disk takes no more.
  void fill() {
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
};

// A spool that grows until the disk is full, and a spool and a registry made on a full disk.
TEST_F(DiskFullTest, StorageSaysTheDiskIsFull) {
  const fs::path kivery = disk / "kivery";
  ASSERT_TRUE(enqueue_message("r", "s", "hi", kivery));
  const std::string body(16 * 1024, 'm');
  Result<void, StorageError> queued;
  for (int i = 0; i < 64 && queued; ++i) queued = enqueue_message("p", "s", body, kivery);
  ASSERT_FALSE(queued) << "256 KiB took 64 messages of 16 KiB";
  EXPECT_EQ(queued.error().message, "the disk is full");
  EXPECT_NE(queued.error().code, 0);
  EXPECT_EQ(error_text(queued.error()),
            "the disk is full (SQLite error " + std::to_string(queued.error().code) + ")");

  fill();
  // Made while there was room: SQLite meets the full disk as it extends the WAL index, and calls
  // that "disk I/O error".
  const auto existing = enqueue_message("r", "s", "again", kivery);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message, "the disk is full") << error_text(existing.error());
  const auto opened = enqueue_message("q", "s", "hi", kivery);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "the disk is full") << error_text(opened.error());
  const auto registered = register_agent("q", "127.0.0.1:9", 7, "now", kivery);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "the disk is full") << error_text(registered.error());
  // SQLite's own words for the codes it gives here, which the text above replaces.
  for (const int code :
       {queued.error().code, existing.error().code, opened.error().code, registered.error().code}) {
    EXPECT_TRUE((code & 0xff) == SQLITE_FULL || (code & 0xff) == SQLITE_IOERR) << code;
  }
}

// The tool's own file writes give the OS's description; and a join that cannot write its record
// for want of space takes away the perch directory it made.
TEST_F(DiskFullTest, FileWritesAndAJoinOnAFullDisk) {
  fill();
  const auto written = replace_file(disk / "f", std::string(8192, 'x'));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(disk / "f"));

  testing::ScopedEnv home("QOR_HOME", (disk / "home").string());
  const auto joined = testing::run_command({kKiv, "join", "alice"});
  EXPECT_EQ(joined.exit_code, 1);
  EXPECT_NE(joined.err.find("No space left on device"), std::string::npos) << joined.err;
  EXPECT_TRUE(fs::exists(disk / "home" / "kivery"));
  EXPECT_FALSE(fs::exists(disk / "home" / "kivery" / "alice"));
}

}  // namespace
}  // namespace kiv
