// kiv join leaving on a signal and what a hard kill leaves for the doctor (POSIX signals), the
// modes of what kiv makes under the home (POSIX modes), and frames from another user.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "common/detached_start.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/tcp.h"
#include "common/text.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::kKiv;

// The resident memory of a process in KiB (VmRSS in /proc/PID/status); 0 when unreadable.
std::size_t resident_kib(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class JoinPosixTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};
  fs::path alice = home() / "kivery" / "alice";

  std::map<std::string, std::string> doctor_rows(bool fix) {
    std::vector<std::string> argv = {kKiv, "doctor", "--json"};
    if (fix) argv.push_back("--fix");
    const auto json = Json::parse(testing::run_command(argv).out);
    std::map<std::string, std::string> rows;
    for (const auto& check : json["checks"]) {
      rows[check["name"].get<std::string>()] =
          check["status"].get<std::string>() + ": " + check["detail"].get<std::string>();
    }
    return rows;
  }
};

TEST_F(JoinPosixTest, OnASignalJoinLeavesItsRecordSpoolAndInbox) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    testing::BackgroundProcess join({kKiv, "join", "alice"});
    ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
    const auto sent = testing::run_command({kKiv, "send", "alice", "kept"});
    ASSERT_EQ(sent.out, "Sent to alice.\n") << sent.err;

    ::kill(static_cast<pid_t>(join.pid()), signal);
    EXPECT_EQ(join.wait(10s), 0) << join.err();
    EXPECT_NE(join.err().find("Left alice.\n"), std::string::npos) << join.err();
    EXPECT_FALSE(fs::exists(alice / "ready"));
    EXPECT_FALSE(lookup_address("alice", home() / "kivery"));
    EXPECT_TRUE(fs::exists(alice / "info.json"));
    EXPECT_TRUE(fs::exists(alice / "spool.db"));
    EXPECT_EQ(testing::sql_rows(alice / "spool.db", "SELECT body FROM messages"),
              (std::vector<std::vector<std::string>>{{"kept"}}));
    testing::sql_exec(alice / "spool.db", "DELETE FROM messages");
  }
}

// The entries of the perch that are new files not yet renamed into place.
std::vector<std::string> half_written(const fs::path& perch) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(perch, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// A termination signal at any moment of join's start makes it leave in order: exit 0, no
// registry row, no ready marker, no file half written. Signalled the moment its ready marker
// appears (started as a shell starts it), and in its first milliseconds (started as the hook
// starts it, which holds the signals from the first instruction on).
TEST_F(JoinPosixTest, ASignalAtAnyMomentOfTheStartMakesJoinLeaveInOrder) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::mt19937 random(std::random_device{}());
  const auto left_in_order = [&](const std::string& what) {
    EXPECT_FALSE(lookup_address("alice", home() / "kivery")) << what;
    EXPECT_FALSE(fs::exists(alice / "ready")) << what;
    EXPECT_EQ(half_written(alice), std::vector<std::string>{}) << what;
  };
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    const int signal = signals[round % 3];
    testing::BackgroundProcess join({kKiv, "join", "alice"});
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!fs::exists(alice / "ready") && !join.wait(0ms) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ::kill(static_cast<pid_t>(join.pid()), signal);
    const std::string what = "at ready, round " + std::to_string(round) + ", " + strsignal(signal);
    EXPECT_EQ(join.wait(10s), 0) << what << ": " << join.err();
    left_in_order(what);
  }
  const fs::path log = outside() / "join.log";
  for (int round = 0; round < 60 && !HasFailure(); ++round) {
    const int signal = signals[round % 3];
    const auto started = start_detached({kKiv, "join", "alice"}, log);
    ASSERT_TRUE(started) << started.error();
    const auto after = std::chrono::microseconds(random() % 10000);
    std::this_thread::sleep_for(after);
    const auto pid = static_cast<pid_t>(*started);
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string what = std::to_string(after.count()) + " us after the start, " +
                             strsignal(signal) + ", status " + std::to_string(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << what << ": " << testing::read_file_or_empty(log);
    left_in_order(what);
  }
}

// A join killed hard while it wrote its record or markers leaves their new files behind; the
// next join of the perch removes them. Those of other entries are not join's and stay.
TEST_F(JoinPosixTest, TheNextJoinRemovesWhatAKilledJoinHalfWrote) {
  const std::string dead = std::to_string(testing::dead_pid());
  const std::vector<std::string> left = {".info.json.tmp-" + dead + "-0",
                                         ".join.tmp-" + dead + "-1", ".ready.tmp-" + dead + "-2"};
  for (const auto& name : left) testing::write_file(alice / name, "{\"pid\":");
  testing::write_file(alice / (".has-messages.tmp-" + dead + "-0"), "");
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  EXPECT_EQ(half_written(alice), std::vector<std::string>{".has-messages.tmp-" + dead + "-0"});
}

// A reader that takes nothing holds join's writer in a write for good: a signal still makes join
// leave at once, and what it could not show is counted.
TEST_F(JoinPosixTest, ASignalEndsAJoinWhoseOutputIsNotRead) {
  testing::BackgroundProcess join({kKiv, "join", "alice", "--json"}, testing::OutputTo::Pipe);
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  constexpr int kSends = 10;
  const std::string filler(16 * 1024, '.');  // ten of them are more than a pipe holds
  for (int i = 0; i < kSends; ++i) {
    const auto sent = testing::run_command({kKiv, "send", "alice", filler});
    ASSERT_EQ(sent.out, "Sent to alice.\n") << sent.err;
  }
  const auto start = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(join.pid()), SIGTERM);
  EXPECT_EQ(join.wait(10s), 0) << join.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(alice / "ready"));
  EXPECT_FALSE(lookup_address("alice", home() / "kivery"));

  std::string shown;
  for (std::string more; !(more = join.read_output(500ms)).empty();) shown += more;
  const auto lines = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
  EXPECT_LT(lines, static_cast<std::size_t>(kSends));
  const std::string said = std::to_string(kSends - lines) + " messages not shown";
  EXPECT_NE(join.err().find("kiv: " + said), std::string::npos) << join.err();
}

TEST_F(JoinPosixTest, LeavingRemovesTheRegistryRowOnlyWhileItIsItsOwn) {
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  // Another process has entered itself under the same id meanwhile.
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:9", 7, "later", home() / "kivery"));
  ::kill(static_cast<pid_t>(join.pid()), SIGTERM);
  EXPECT_EQ(join.wait(10s), 0) << join.err();
  EXPECT_EQ(lookup_pid("alice", home() / "kivery"), 7u);
}

// A join whose parent is gone, killed hard: its ready marker and registry row stay behind, and
// they are exactly what the doctor reports and repairs.
TEST_F(JoinPosixTest, AfterAHardKillTheDoctorFindsAndCleansWhatIsLeft) {
  // Orphans come to this process, so the killed join can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The shell starts join, prints its pid and ends once join is ready: join's recorded parent
  // is gone from then on.
  const std::string script =
      "\"$0\" join alice >/dev/null 2>&1 & echo $!; "
      "while [ ! -e \"$1/ready\" ]; do sleep 0.02; done";
  const auto started = testing::run_command({"/bin/sh", "-c", script, kKiv, alice.string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const pid_t pid = std::stoi(started.out);
  ASSERT_TRUE(testing::await_join_ready(alice, static_cast<std::uint32_t>(pid)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  auto rows = doctor_rows(false);
  EXPECT_EQ(rows["perch:alice"], "warn: stale (pid + parent_pid dead)");
  EXPECT_EQ(rows["registry"], "warn: 0 alive, 1 stale");
  rows = doctor_rows(true);
  EXPECT_EQ(rows["perch:alice"], "warn: stale -- removed ready file");
  EXPECT_EQ(rows["registry"], "warn: 0 alive, 1 stale -- cleaned");
  rows = doctor_rows(false);
  EXPECT_EQ(rows["stale perches"], "pass: 0 active, 0 stale");
  EXPECT_EQ(rows["registry"], "pass: no entries");
  EXPECT_TRUE(fs::exists(alice / "info.json"));

  // And the perch can be joined again.
  testing::BackgroundProcess again({kKiv, "join", "alice"});
  EXPECT_TRUE(testing::await_join_ready(alice, again)) << again.err();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Keeps SQLite from removing a database's -wal and -shm files: the last connection to close
// removes them only once it has the database's exclusive lock, which a read lock held by another
// process on the shared byte range (at 0x40000002) denies. Nothing is written or read.
class KeepWalFiles {
 public:
  explicit KeepWalFiles(const fs::path& db) : fd_(::open(db.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd_, F_SETLK, &lock), 0) << db;
  }
  ~KeepWalFiles() { ::close(fd_); }

 private:
  int fd_;
};

// The permission bits of `root` (as ".") and of every entry under it, in octal, by path
// relative to `root`.
std::map<std::string, std::string> modes_under(const fs::path& root) {
  std::map<std::string, std::string> modes;
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(text);
  };
  modes["."] = mode_of(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    modes[path_text(entry.path().lexically_relative(root))] = mode_of(entry.path());
  }
  return modes;
}

TEST_F(JoinPosixTest, WhatKivMakesUnderTheHomeIsTheUsersAloneWhateverTheUmask) {
  // kiv's processes inherit this mask, which would leave everything readable by all.
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{::umask(022)};
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  ASSERT_EQ(testing::run_command({kKiv, "send", "alice", "over tcp"}).out, "Sent to alice.\n");
  // A perch directory made before, open to all, is left as it is; what kiv puts into it is not.
  const fs::path old = home() / "kivery" / "old";
  fs::create_directory(old);
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string queued = "Queued for old (not live right now).\n";
  ASSERT_EQ(testing::run_command({kKiv, "send", "old", "first"}).out, queued);
  testing::run_command({kKiv, "doctor", "--fix"});
  const KeepWalFiles kept(old / "spool.db");
  ASSERT_EQ(testing::run_command({kKiv, "send", "old", "second"}).out, queued);

  const auto modes = modes_under(home());
  for (const char* made :
       {".", "kivery", "kivery/.registry", "kivery/alice", "kivery/alice/inbox",
        "kivery/alice/info.json", "kivery/alice/ready", "kivery/alice/spool.db",
        "kivery/old/spool.db", "kivery/old/spool.db-wal", "kivery/old/spool.db-shm"}) {
    EXPECT_TRUE(modes.contains(made)) << made << " was not made";
  }
  for (const auto& [name, mode] : modes) {
    const bool directory = fs::is_directory(home() / name);
    EXPECT_EQ(mode, name == "kivery/old" ? "755" : directory ? "700" : "600") << name;
  }
  // The message that came over TCP is kept in alice's spool, owner-only like the rest.
  EXPECT_EQ(
      testing::sql_rows(home() / "kivery" / "alice" / "spool.db", "SELECT body FROM messages"),
      (std::vector<std::vector<std::string>>{{"over tcp"}}));
}

// Root's processes are of uid 0, nobody's of 65534: nobody stands for any other user of the
// machine, whose connections join must not take a frame from.
TEST_F(JoinPosixTest, AnotherUsersFramesAreRefusedUnreadAndTheSenderSpools) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a sender as another user needs root";
  const std::string setpriv = "/usr/bin/setpriv";
  if (!fs::exists(setpriv)) GTEST_SKIP() << setpriv << " is missing";
  const std::vector<std::string> as_nobody = {setpriv, "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  const auto runs_as_nobody = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
    return testing::run_command(argv);
  };
  if (runs_as_nobody({kKiv, "--version"}).exit_code != 0) {
    GTEST_SKIP() << "uid 65534 cannot run " << kKiv;
  }
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  const auto address = lookup_address("alice", home() / "kivery");
  ASSERT_TRUE(address);
  const auto refusals = [&] { return count_of(join.err(), "nothing was read"); };

  // The other user has a home of its own, where it has found alice's address.
  fs::permissions(outside(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::add);
  const fs::path theirs = outside() / "their-home";
  fs::create_directories(theirs / "kivery" / "alice");
  ASSERT_TRUE(register_agent("alice", *address, join.pid(), "then", theirs / "kivery"));
  EXPECT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  {
    testing::ScopedEnv their_home("QOR_HOME", theirs.string());
    const auto sent = runs_as_nobody({kKiv, "send", "--json", "--from", "bob", "alice", "forged"});
    // The sender finds that another user's process holds the port and writes nothing: the
    // message waits in the sender's own spool, and nothing is lost.
    EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n")
        << sent.err;
  }
  // Its connection, closed at once, reaches join as another user's (refused) or as one whose
  // process has gone (a probe, reset without a word): nothing is read either way.
  const auto refused_sends = [&] {
    return count_of(join.err(), "another user's process made it; nothing was read");
  };
  EXPECT_EQ(testing::sql_rows(theirs / "kivery" / "alice" / "spool.db",
                              "SELECT from_id, body FROM messages"),
            (std::vector<std::vector<std::string>>{{"bob", "forged"}}));

  // Stopped, join takes no connection: these wait in its queue until their senders have closed
  // them, and then no process owns them. One brought another user's frame, and is refused unread;
  // the other connected and left without a byte, as the doctor's probe does, and goes unremarked.
  const auto port = parse_socket_address(*address)->port;
  ASSERT_EQ(::kill(static_cast<pid_t>(join.pid()), SIGSTOP), 0);
  const auto forged = runs_as_nobody({"/bin/bash", "-c",
                                      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                          " && printf '\\0\\0\\0\\x0fforged and gone' >&3"});
  EXPECT_EQ(forged.exit_code, 0) << forged.err;
  EXPECT_TRUE(tcp_connect(*parse_socket_address(*address), 5s));
  ASSERT_EQ(::kill(static_cast<pid_t>(join.pid()), SIGCONT), 0);
  EXPECT_TRUE(testing::eventually([&] { return refusals() == 1 + refused_sends(); })) << join.err();
  EXPECT_NE(join.err().find("the process that made it cannot be found; nothing was read"),
            std::string::npos)
      << join.err();

  // Its own user's senders, and the doctor's probe, are taken as before.
  EXPECT_EQ(testing::run_command({kKiv, "send", "--from", "carol", "alice", "mine"}).out,
            "Sent to alice.\n");
  EXPECT_EQ(doctor_rows(false)["registry"], "pass: 1 entries, all healthy");
  const auto inbox = testing::run_command({kKiv, "inbox", "alice", "--json"});
  EXPECT_NE(inbox.out.find("\"body\":\"mine\""), std::string::npos) << inbox.out;
  EXPECT_EQ(inbox.out.find("forged"), std::string::npos) << inbox.out;
  // The forged frame refused, the send's connection at most, and not a word of any other.
  EXPECT_LE(refused_sends(), 1u) << join.err();
  EXPECT_EQ(refusals(), 1 + refused_sends()) << join.err();
  EXPECT_EQ(count_of(join.err(), "connection from"), refusals()) << join.err();
}

// Senders announce frames, send all but their last byte and hold on: sixty of the largest, then
// six hundred of 100 kB. Join keeps what its buffer budget allows and resets the rest (their
// senders spool), still takes an ordinary message meanwhile, and gives the memory back once they
// are gone.
TEST_F(JoinPosixTest, FramesHeldOpenStayWithinTheBufferBudget) {
  if (testing::kSanitized) GTEST_SKIP() << "built with a sanitizer, whose allocator sets the RSS";
  raise_open_file_limit();
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(alice, join)) << join.err();
  const auto text = lookup_address("alice", home() / "kivery");
  ASSERT_TRUE(text);
  const auto address = parse_socket_address(*text);
  ASSERT_TRUE(address);
  const std::size_t idle = resident_kib(join.pid());
  ASSERT_GT(idle, 0u);

  // Opens `count` connections that each send all of a frame of `length` but its last byte; the
  // ones whose whole write went through.
  const auto hold = [&](std::uint32_t length, int count) {
    std::string almost(4 + length - 1, 'x');
    for (int i = 0; i < 4; ++i) almost[i] = static_cast<char>(length >> (24 - 8 * i));
    std::vector<TcpConnection> held;
    for (int i = 0; i < count; ++i) {
      auto connection = tcp_connect(*address, 5s);
      EXPECT_TRUE(connection) << "connection " << i;
      if (connection && tcp_write_all(*connection, almost)) held.push_back(std::move(*connection));
    }
    return held;
  };
  // What is left in the sockets' buffers is read within moments; memory stays bounded all along.
  const auto most_within_moments = [&] {
    std::size_t most = 0;
    for (int i = 0; i < 25; ++i) {
      most = std::max(most, resident_kib(join.pid()));
      std::this_thread::sleep_for(20ms);
    }
    return most;
  };
  const auto given_back = [&] {
    std::size_t now = 0;
    const bool back = testing::eventually(
        [&] {
          now = resident_kib(join.pid());
          return now < idle + 16 * 1024;
        },
        5s);
    EXPECT_TRUE(back) << "idle at " << idle << " KiB, now " << now << " KiB";
  };

  auto held = hold(kMaxFrameText, 60);
  EXPECT_LT(most_within_moments(), 100u * 1024) << "idle at " << idle << " KiB";
  // Large frames must leave 8 MiB of the 64 MiB free: three of the largest fit. A refused write
  // fails, since join resets it as soon as it has read the prefix.
  EXPECT_EQ(held.size(), 3u);
  EXPECT_TRUE(testing::eventually([&] { return occurrences(join.err(), "does not fit") == 57; }))
      << join.err();
  const auto sent = testing::run_command({kKiv, "send", "--json", "alice", "meanwhile"});
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  EXPECT_TRUE(testing::eventually([&] {
    return join.out().find("meanwhile") != std::string::npos;
  })) << join.out();
  held.clear();
  given_back();

  // Many smaller buffers come from the C library's heap rather than from mappings of their own.
  held = hold(100'000, 600);
  EXPECT_LT(most_within_moments(), 100u * 1024) << "idle at " << idle << " KiB";
  held.clear();
  given_back();
  EXPECT_FALSE(join.wait(0ms)) << join.err();
}

}  // namespace
}  // namespace kiv
