// Processes by pid on this OS: liveness, start times, identities and recorded pids.

#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

TEST(Platform, LivenessOfRealProcesses) {
  EXPECT_TRUE(is_pid_alive(current_pid()));
  testing::ChildProcess child;
  EXPECT_TRUE(is_pid_alive(child.pid()));
  terminate_pid(child.pid());
  // Again, ending or ended: nothing changes. Asked before the child is reaped, while its id cannot
  // name another process; the id of a reaped process may be given to the next one at once (Wine
  // does), and ending that would end a stranger, another test's program perhaps.
  terminate_pid(child.pid());
  EXPECT_TRUE(testing::ended_by_terminate_pid(child.reap()));
  EXPECT_FALSE(is_pid_alive(testing::dead_pid()));
}

TEST(Platform, PidsTheSystemCannotRepresentAreNeverSignalled) {
  // On POSIX 0 would be our own process group and 4294967295 would become -1 (every process we
  // may signal): the test itself surviving this is the proof.
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u, 4294967294u}) {
    EXPECT_FALSE(is_pid_alive(pid)) << pid;
    terminate_pid(pid);
  }
  EXPECT_TRUE(is_pid_alive(current_pid()));
}

// The start time lies between the moments just before and just after the start, within what
// the clocks can resolve (clock ticks, the file clock).
TEST(Platform, ProcessStartTime) {
  using Clock = std::filesystem::file_time_type::clock;
  constexpr milliseconds kResolution(250);
  // Started some ticks after this process, so that the child's start reads as later than this
  // one's although each is read against the clock afresh.
  std::this_thread::sleep_for(milliseconds(50));
  const auto before = Clock::now();
  testing::ChildProcess child;
  const auto after = Clock::now();
  const auto started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  EXPECT_GE(*started, before - kResolution);
  EXPECT_LE(*started, after + kResolution);
  const auto own = process_start_time(current_pid());
  ASSERT_TRUE(own);
  EXPECT_LE(*own, *started);
  EXPECT_GT(*own, before - std::chrono::hours(24));
  for (std::uint32_t pid : {0u, testing::dead_pid(), 4294967295u}) {
    EXPECT_FALSE(process_start_time(pid)) << pid;
  }
}

// An identity names one run of a process: stable while it runs, another for another process, none
// once it is gone; a process counts as running under an identity only while that run lasts.
TEST(Platform, ProcessIdentity) {
  // A run is told apart by its start, read in clock ticks (10 ms on Linux): this process and its
  // child, started in the same tick, would have one identity between their two pids.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testing::ChildProcess child;
  const auto own = process_identity(current_pid());
  const auto other = process_identity(child.pid());
  ASSERT_TRUE(own);
  ASSERT_TRUE(other);
  EXPECT_FALSE(own->empty());
  EXPECT_EQ(process_identity(current_pid()), own);
  EXPECT_NE(*own, *other);
  EXPECT_TRUE(is_process_running_as(child.pid(), *other));
  EXPECT_FALSE(is_process_running_as(child.pid(), *own)) << "another run of that pid";
  EXPECT_TRUE(is_process_running_as(child.pid(), "")) << "no identity: the pid decides";
  child.kill_and_reap();
  EXPECT_FALSE(process_identity(child.pid()));
  EXPECT_FALSE(is_process_running_as(child.pid(), *other));
  for (std::uint32_t pid : {0u, 4294967295u}) EXPECT_FALSE(process_identity(pid)) << pid;
}

// A process that has ended is gone for every question, also while nobody has reaped it yet (a
// zombie on POSIX; on Windows, one whose handle someone still holds).
TEST(Platform, AProcessEndedButNotReapedRunsNoMore) {
  testing::TempDir dir;
  const std::filesystem::path record = dir.path() / "record";
  testing::ChildProcess child;
  const auto identity = process_identity(child.pid());
  ASSERT_TRUE(identity);
  testing::write_file(record, "x");
  ASSERT_TRUE(is_recorded_pid_alive(child.pid(), record));
  child.kill_unreaped();
  EXPECT_FALSE(is_pid_alive(child.pid()));
  EXPECT_FALSE(process_identity(child.pid()));
  EXPECT_FALSE(is_process_running_as(child.pid(), *identity));
  EXPECT_FALSE(is_process_running_as(child.pid(), ""));
  EXPECT_FALSE(is_recorded_pid_alive(child.pid(), record));
}

// A record's pid counts only for a process that already ran when the record was last written,
// give or take the slack for clock granularity; without a time to compare, the pid alone counts.
TEST(Platform, RecordedPidCountsOnlyForAProcessThatPredatesItsRecord) {
  testing::TempDir dir;
  const std::filesystem::path record = dir.path() / "record";
  testing::ChildProcess child;
  const auto started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  const struct {
    const char* name;
    std::optional<milliseconds> written_after_start;  // none: no record file
    bool counts;
  } cases[] = {
      {"written after the start", milliseconds(1000), true},
      {"written just before the start (within the slack)", milliseconds(-500), true},
      {"written seconds before the start", milliseconds(-4000), false},
      {"written an hour before the start", std::chrono::hours(-1), false},
      {"no record to date it", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    if (c.written_after_start) {
      testing::write_file(record, "x");
      std::filesystem::last_write_time(record, *started + *c.written_after_start);
    }
    EXPECT_EQ(is_recorded_pid_alive(child.pid(), record), c.counts);
    if (c.counts) continue;
    terminate_recorded_pid(child.pid(), record);
    EXPECT_TRUE(child.survives(milliseconds(300)));
  }
  testing::write_file(record, "x");
  EXPECT_FALSE(is_recorded_pid_alive(testing::dead_pid(), record));
  EXPECT_TRUE(is_recorded_pid_alive(current_pid(), record));
  terminate_recorded_pid(child.pid(), record);
  EXPECT_TRUE(testing::ended_by_terminate_pid(child.reap()));
}

}  // namespace
}  // namespace kiv
