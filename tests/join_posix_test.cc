// kiv join leaving on a signal and what a hard kill leaves for the doctor (POSIX signals), and the
// modes of what kiv makes under the home (POSIX modes).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "common/text.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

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
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
    const auto sent = testing::run_command({kKiv, "send", "alice", "kept"});
    ASSERT_EQ(sent.out, "Sent to alice.\n") << sent.err;

    ::kill(static_cast<pid_t>(join.pid()), signal);
    EXPECT_EQ(join.wait(10s), 0) << join.err();
    EXPECT_NE(join.err().find("Left alice.\n"), std::string::npos) << join.err();
    EXPECT_FALSE(fs::exists(alice / "ready"));
    EXPECT_FALSE(lookup_address("alice", home() / "kivery"));
    EXPECT_TRUE(fs::exists(alice / "info.json"));
    EXPECT_TRUE(fs::exists(alice / "spool.db"));
    std::size_t messages = 0;
    for (const auto& e : fs::directory_iterator(alice / "inbox")) {
      messages += e.path().extension() == ".msg";
    }
    EXPECT_EQ(messages, 1u);
    fs::remove_all(alice / "inbox");
  }
}

TEST_F(JoinPosixTest, LeavingRemovesTheRegistryRowOnlyWhileItIsItsOwn) {
  testing::BackgroundProcess join({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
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
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << again.err();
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
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(alice / "ready"); })) << join.err();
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
  std::size_t messages = 0;
  for (const auto& [name, mode] : modes) {
    const bool directory = fs::is_directory(home() / name);
    messages += name.ends_with(".msg");
    EXPECT_EQ(mode, name == "kivery/old" ? "755" : directory ? "700" : "600") << name;
  }
  EXPECT_EQ(messages, 1u);
}

}  // namespace
}  // namespace kiv
