// Stop over entries of the kivery that only POSIX can make: FIFOs and links.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/registry.h"
#include "kiv/stop.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file_or_empty;
using testing::write_file;

// What an entry is, links not followed: its kind, and its bytes (a digest of a large file) or
// where it leads and what that holds. A FIFO is never opened (the read would block).
std::string describe(const fs::path& entry) {
  std::error_code ec;
  switch (fs::symlink_status(entry, ec).type()) {
    case fs::file_type::regular: {
      const std::string bytes = read_file_or_empty(entry);
      if (bytes.size() <= 64) return "file " + bytes;
      return "file of " + std::to_string(bytes.size()) + " bytes, digest " +
             std::to_string(std::hash<std::string>{}(bytes));
    }
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(entry).string() + ": " + read_file_or_empty(entry);
    case fs::file_type::fifo:
      return "fifo";
    case fs::file_type::not_found:
      return "missing";
    default:
      return "other";
  }
}

class StopPosixTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
};

// Whatever its kind, a file directly in the kivery is no perch: stop of its name is the stop of
// an id without a perch directory (only the cache lines go), and stop of all passes it over.
TEST_F(StopPosixTest, FilesDirectlyInTheKiveryAreNeverPerches) {
  const fs::path target = outside() / "target.txt";
  write_file(target, "outside the home");
  const std::string cache_kept = "y\tkeep\n";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {".registry", [](const fs::path& p) { ASSERT_TRUE(open_registry(p.parent_path())); }},
      {".session-cache", [&](const fs::path& p) { write_file(p, cache_kept); }},
      {"plain", [](const fs::path& p) { write_file(p, "a plain file"); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = kivery / c.name;
    const bool is_cache = entry == session_cache_path();
    c.make(entry);
    const std::string before = describe(entry);
    ASSERT_NE(before, "missing");
    if (!is_cache)
      write_file(session_cache_path(), "x\t" + std::string(c.name) + "\n" + cache_kept);

    const auto one = stop_result(c.name, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->stopped, std::vector<std::string>{c.name});
    EXPECT_EQ(one->mode, StopMode::Single);
    EXPECT_EQ(describe(entry), before);
    EXPECT_EQ(read_file_or_empty(session_cache_path()), cache_kept);

    const auto all = stop_result(std::nullopt, true);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->stopped.empty());
    // Stop of all removes the session cache itself, as it always does.
    EXPECT_EQ(describe(entry), is_cache ? "missing" : before);

    fs::remove(entry);
    fs::remove(session_cache_path());
  }
  EXPECT_EQ(read_file_or_empty(target), "outside the home");
}

// Processes that do not leave when asked (these ignore the termination signal) are ended once a
// single wait for all of them has passed: five of them cost about one wait, not five.
TEST_F(StopPosixTest, ProcessesThatDoNotLeaveAreEndedAfterOneWaitForAll) {
  constexpr int kStubborn = 5;
  std::vector<std::unique_ptr<testing::BackgroundProcess>> stubborn;
  for (int i = 0; i < kStubborn; ++i) {
    stubborn.push_back(std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec sleep 600"}));
    const std::string id = "stubborn" + std::to_string(i);
    // The record is written after the process started, as a session writes its own.
    write_file(kivery / id / "info.json",
               testing::info_json(std::to_string(stubborn.back()->pid()), "listener"));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto all = stop_result(std::nullopt, true);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(all);
  EXPECT_EQ(all->stopped.size(), static_cast<std::size_t>(kStubborn));
  for (auto& process : stubborn) EXPECT_TRUE(process->wait(std::chrono::seconds(5)).has_value());
  // A wait per process would take five seconds at least.
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kiv
