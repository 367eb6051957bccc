// Directory watches and what they report.

#include "common/directory_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_signal.h"
#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every change the watch reports until one matches `wanted` (or 10 s pass, or the watch ends).
std::vector<WatchedChange> changes_until(DirectoryWatch& watch,
                                         const std::function<bool(const WatchedChange&)>& wanted,
                                         WatchEnd* end = nullptr) {
  std::vector<WatchedChange> seen;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    auto wake = wait_for_changes(watch, nullptr, milliseconds(500));
    seen.insert(seen.end(), wake.changes.begin(), wake.changes.end());
    if (end != nullptr) *end = wake.end;
    if (wake.end == WatchEnd::Lost) break;
    if (std::any_of(wake.changes.begin(), wake.changes.end(), wanted)) break;
  }
  return seen;
}

bool has_change(const std::vector<WatchedChange>& changes, const std::string& name,
                EntryChange change) {
  return std::any_of(changes.begin(), changes.end(),
                     [&](const auto& c) { return c.name == name && c.change == change; });
}

// A watch reports entries made, written and removed, by name, in the directory and in the
// subdirectories it was given; it waits quietly while nothing changes, ends at a cancel, and
// does not keep the directory from being removed.
TEST(Platform, DirectoryWatchReportsChangesByName) {
  testing::TempDir temp;
  const auto dir = temp.path() / "watched";
  std::filesystem::create_directories(dir / "sub");
  auto watch = watch_directory(dir, {"sub", "absent"});
  ASSERT_TRUE(watch);
  EXPECT_EQ(wait_for_changes(*watch, nullptr, milliseconds(200)).end, WatchEnd::TimedOut);

  testing::write_file(dir / "f", "x");
  EXPECT_TRUE(has_change(changes_until(*watch, [](const auto& c) { return c.name == "f"; }), "f",
                         EntryChange::Made));
  {
    std::ofstream append(dir / "f", std::ios::app | std::ios::binary);
    append << "more";
  }
  EXPECT_TRUE(has_change(
      changes_until(
          *watch, [](const auto& c) { return c.name == "f" && c.change == EntryChange::Written; }),
      "f", EntryChange::Written));
  std::filesystem::remove(dir / "f");
  EXPECT_TRUE(has_change(
      changes_until(*watch, [](const auto& c) { return c.change == EntryChange::Removed; }), "f",
      EntryChange::Removed));
  if (watch_reports_subdirectories_surely()) {
    testing::write_file(dir / "sub" / "g.msg", "x");
    EXPECT_TRUE(
        has_change(changes_until(*watch, [](const auto& c) { return c.name == "sub/g.msg"; }),
                   "sub/g.msg", EntryChange::Made));
  }

  CancelSignal cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.raise();
  });
  EXPECT_EQ(wait_for_changes(*watch, &cancel, std::chrono::seconds(30)).end, WatchEnd::Cancelled);
  raiser.join();

  // Removed while watched: the removal succeeds, the watch reports it (Lost, or at least the
  // entries going) and, once closed, leaves nothing behind.
  testing::write_file(dir / "h", "x");
  (void)changes_until(*watch, [](const auto& c) { return c.name == "h"; });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
  WatchEnd end = WatchEnd::TimedOut;
  const auto last = changes_until(
      *watch, [](const auto& c) { return c.change == EntryChange::Removed; }, &end);
  EXPECT_TRUE(end == WatchEnd::Lost || has_change(last, "h", EntryChange::Removed));
  watch.reset();
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(dir); }));
  EXPECT_FALSE(watch_directory(dir, {}));
}

}  // namespace
}  // namespace kiv
