#include "common/cancel_signal.h"
#include "common/child_run.h"
#include "common/directory_watch.h"
#include "common/environment.h"
#include "common/file_system.h"
#include "common/process.h"
#include "common/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/command_line.h"
#include "common/text.h"
#include "support.h"
#include "tcp_listener.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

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

TEST(Platform, ReadEnv) {
  testing::ScopedEnv set("KIV_TEST_VAR", "v\xC3\xA9 \xF0\x9F\x90\xA6");
  testing::ScopedEnv empty("KIV_TEST_EMPTY", "");
  testing::ScopedEnv bad("KIV_TEST_BAD", "a\xED\xA0\x80");  // a lone UTF-16 surrogate
  testing::ScopedEnv unset("KIV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(read_env("KIV_TEST_VAR").text, "v\xC3\xA9 \xF0\x9F\x90\xA6");
  EXPECT_TRUE(read_env("KIV_TEST_EMPTY").present);
  EXPECT_EQ(read_env("KIV_TEST_EMPTY").text, "");
  EXPECT_TRUE(read_env("KIV_TEST_BAD").present);
  EXPECT_FALSE(read_env("KIV_TEST_BAD").text);
  EXPECT_FALSE(read_env("KIV_TEST_UNSET").present);
}

TEST(Platform, SocketAddresses) {
  const struct {
    const char* text;
    bool ok;
    const char* ip;
    std::uint16_t port;
    bool v6;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, false},
      {"[::1]:65535", true, "::1", 65535, true},
      {"0.0.0.0:0", true, "0.0.0.0", 0, false},
      {"localhost:80", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {"[::1]80", false, "", 0, false},
      {"[127.0.0.1]:80", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->ip, c.ip);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->v6, c.v6);
  }
}

TEST(Platform, TcpConnectAndWrite) {
  testing::TcpListener listener;
  const auto address = parse_socket_address(listener.address());
  ASSERT_TRUE(address);
  {
    auto connection = tcp_connect(*address, milliseconds(2000));
    ASSERT_TRUE(connection);
    const std::string big(1 << 20, 'k');
    ASSERT_TRUE(tcp_write_all(*connection, "hello " + big));
    TcpConnection moved = std::move(*connection);  // closes once, through the new owner
  }
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 6u + (1u << 20));
  EXPECT_EQ(received[0].substr(0, 6), "hello ");
}

TEST(Platform, TcpConnectToAClosedPortFails) {
  const auto address = parse_socket_address("127.0.0.1:" + std::to_string(testing::refused_port()));
  const auto start = steady_clock::now();
  EXPECT_FALSE(tcp_connect(*address, milliseconds(200)));
  // Refused or timed out: either way within the limit and some scheduling slack.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

TEST(Platform, AwaitingThePeersCloseTellsAnOrderlyCloseFromSilence) {
  // The test listener reads to the end (our half-close), then closes in order.
  testing::TcpListener listener;
  auto address = parse_socket_address(listener.address());
  auto connection = tcp_connect(*address, milliseconds(2000));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(tcp_write_all(*connection, "frame"));
  EXPECT_TRUE(tcp_await_orderly_close(*connection, milliseconds(5000)));
  EXPECT_EQ(listener.received(), std::vector<std::string>{"frame"});

  // A peer that accepts nothing and never closes: the wait ends at its limit, unconfirmed.
  std::uint16_t port = 0;
  const std::intptr_t silent = testing::listen_on_loopback(&port);
  address = parse_socket_address("127.0.0.1:" + std::to_string(port));
  connection = tcp_connect(*address, milliseconds(2000));
  ASSERT_TRUE(connection);
  const auto start = steady_clock::now();
  EXPECT_FALSE(tcp_await_orderly_close(*connection, milliseconds(300)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  testing::close_socket(silent);
}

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

// A raise from another thread ends a wait at once and stays raised for every later wait, also
// once the signal has moved; without a raise the wait lasts its limit.
TEST(Platform, CancelSignalEndsWaitsAtOnceAndStaysRaised) {
  CancelSignal cancel;
  auto start = steady_clock::now();
  EXPECT_FALSE(wait_for_cancel(&cancel, milliseconds(200)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  EXPECT_FALSE(wait_for_cancel(nullptr, milliseconds(50)));

  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.raise();
  });
  start = steady_clock::now();
  EXPECT_TRUE(wait_for_cancel(&cancel, std::chrono::seconds(30)));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  raiser.join();
  EXPECT_TRUE(cancel.raised());
  CancelSignal moved(std::move(cancel));
  EXPECT_TRUE(moved.raised());
  EXPECT_TRUE(wait_for_cancel(&moved, std::chrono::seconds(30)));
  moved.raise();  // again: nothing changes
  EXPECT_TRUE(wait_for_cancel(&moved, milliseconds(0)));
  EXPECT_FALSE(CancelSignal().raised());
}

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

// Runs the fake git (see fake_git.cc) by bare name, found first on the search path.
class FakeGit : public ::testing::Test {
 protected:
  FakeGit()
      : path_("PATH", path_text(testing::fake_git_dir()) + testing::path_list_separator() +
                          read_env("PATH").text.value_or("")) {}

 private:
  testing::ScopedEnv path_;
};

TEST_F(FakeGit, OutputAndExitCode) {
  ChildRun run = run_child({"git", "--version"}, milliseconds(10000));
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_FALSE(run.io_error);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "git version 2.0.0.fake\n");
  EXPECT_EQ(run.err, "");

  run = run_child({"git", "fail", "3", "fatal: not a git repository\n"}, std::nullopt);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "fatal: not a git repository\n");

  // Standard input is the null device: the child reads nothing and does not wait.
  run = run_child({"git", "stdin"}, milliseconds(10000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "0\n");
}

TEST_F(FakeGit, ArgumentsArriveAsTheyWere) {
  const std::vector<std::string> arguments = {
      "-C",
      "C:\\Users\\Jo Smith\\qor home",
      "",
      "a\"b",
      "\\\\server\\share\\",
      "tab\there",
      "trailing\\",
      "x\\\"y",
      "  two  ",
      "%PATH%",
  };
  std::vector<std::string> argv = {"git", "args"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ChildRun run = run_child(argv, milliseconds(10000));
  ASSERT_TRUE(run.started);
  std::string expected;
  for (const auto& a : arguments) expected += a + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST_F(FakeGit, BothPipesAreDrainedTogether) {
  // Far more than a pipe holds, on both streams: reading one after the other would stall.
  const ChildRun run = run_child({"git", "flood", "3000000"}, milliseconds(20000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.size(), 3000000u);
  EXPECT_EQ(run.err.size(), 3000000u);
}

TEST_F(FakeGit, TimeLimitEndsTheChildAndWhatItStarted) {
  auto start = steady_clock::now();
  ChildRun run = run_child({"git", "sleep", "60000", "0"}, milliseconds(500));
  EXPECT_TRUE(run.timed_out);
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));

  // A grandchild holding the output pipes is ended too, or the run would last a minute.
  start = steady_clock::now();
  run = run_child({"git", "grandchild", "60000"}, milliseconds(1500));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(steady_clock::now() - start, milliseconds(20000));
}

TEST_F(FakeGit, AChildThatEndsInTimeIsNotTimedOut) {
  const ChildRun run = run_child({"git", "sleep", "50", "4"}, milliseconds(10000));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 4);
}

TEST(Platform, MissingProgramIsNotStarted) {
  EXPECT_FALSE(run_child({"kiv-no-such-program-xyz"}, milliseconds(500)).started);
  EXPECT_FALSE(run_child({"kiv-no-such-program-xyz", "a b"}, std::nullopt).started);
  EXPECT_FALSE(run_child({}, std::nullopt).started);
}

TEST(Platform, HostName) {
  const auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(is_valid_utf8(*name));
}

TEST(MachineName, ComputerNameThenHostNameThenUnknown) {
  {
    testing::ScopedEnv name("COMPUTERNAME", "  BOX-7 ");
    EXPECT_EQ(machine_name(), "  BOX-7 ");
  }
  const auto host = host_name();
  ASSERT_TRUE(host.has_value());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>("\xED\xA0\x80"),
        std::optional<std::string>()}) {
    testing::ScopedEnv name("COMPUTERNAME", value);
    EXPECT_EQ(machine_name(), *host);
  }
}

TEST(CommandLine, WindowsQuoting) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"back\\slash", "back\\slash"},  // no quoting needed: backslashes stay literal
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\tin", "\"tab\tin\""},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(windows_command_line({"git", "-C", "a b", ""}), "git -C \"a b\" \"\"");
}

}  // namespace
}  // namespace kiv
