// The commands over a qor home full of what goes wrong in practice: links out of the home, names
// that are not UTF-8, records that are empty, binary, truncated, huge, directories, FIFOs or
// devices, spools that are no databases, a registry with values of the wrong types or locked by
// another connection, odd session caches, and directories where files belong. Every command must
// return an outcome within its fixed waits, and nothing outside the home may be deleted or
// overwritten, apart from the markers of a perch whose directory is a link.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "kiv/doctor.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::dead_pid;
using testing::info_json;
using testing::read_file_or_empty;
using testing::write_file;

// Every entry under a directory, links not followed: "dir", "link -> <target>" or the file's
// bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      entries[name] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[name] = "dir";
    } else {
      entries[name] = read_file_or_empty(it->path());
    }
  }
  return entries;
}

// Runs a command and checks that it came back within `limit`.
template <typename Command>
auto timed(const char* what, std::chrono::milliseconds limit, Command command) {
  const auto start = Clock::now();
  auto result = command();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took, limit) << what << " took " << took.count() << " ms";
  return result;
}

const PerchInfo* find_row(const ListOutcome& outcome, std::string_view id) {
  for (const auto* rows : {&outcome.online, &outcome.offline}) {
    for (const auto& row : *rows) {
      if (row.id == id) return &row;
    }
  }
  return nullptr;
}

class HostileHomeTest : public testing::HomeTest {
 protected:
  HostileHomeTest() : kivery_(kivery_dir()), elsewhere_(outside() / "elsewhere") {
    fs::create_directories(elsewhere_);
  }

  fs::path perch(std::string_view id, std::optional<std::string> info, bool ready) {
    const fs::path dir = kivery_ / utf8_path(id);
    fs::create_directories(dir);
    if (info) write_file(dir / "info.json", *info);
    if (ready) write_file(dir / "ready", "");
    return dir;
  }

  // A record that list shows and stop keeps: state listener, a pid that has no process.
  std::string listener() const { return info_json(std::to_string(dead_), "listener"); }

  const fs::path kivery_;
  const fs::path elsewhere_;
  const std::uint32_t dead_ = dead_pid();
};

TEST_F(HostileHomeTest, EveryCommandGivesAnOutcomeAndNothingOutsideIsLost) {
  // Outside the home: what the links below lead to.
  const fs::path linked_perch = elsewhere_ / "linked_perch";
  write_file(linked_perch / "info.json", listener());
  for (const char* marker : {"ready", ".idle-ready", ".has-messages"}) {
    write_file(linked_perch / marker, "");
  }
  write_file(linked_perch / "inbox" / "old.msg", "old");
  write_file(linked_perch / "inbox" / "keep.txt", "keep");
  write_file(linked_perch / "notes.txt", "the linked perch's own notes");
  write_file(elsewhere_ / "plain_dir" / "a.txt", "a");
  write_file(elsewhere_ / "plain_dir" / "sub" / "b.txt", "b");
  write_file(elsewhere_ / "file.txt", "a file a perch entry links to");
  write_file(elsewhere_ / "inbox_target" / "x.msg", "not the perch's to remove");
  write_file(elsewhere_ / "victim_poison.txt", "poison links here");
  write_file(elsewhere_ / "victim_marker.txt", "has-messages links here");
  write_file(elsewhere_ / "victim_ready.txt", "ready links here");
  write_file(elsewhere_ / "empty.db", "");
  write_file(elsewhere_ / "cache.txt", "x\tlinked\ny\tother\n");
  write_file(elsewhere_ / "pid.txt", std::to_string(dead_));

  // Perch directories that are links, and a perch entry that links to a file.
  fs::create_directory_symlink(linked_perch, kivery_ / "linked");
  fs::create_directory_symlink(elsewhere_ / "plain_dir", kivery_ / "linked_plain");
  fs::create_symlink(elsewhere_ / "file.txt", kivery_ / "linked_file");

  // A name that is not UTF-8.
  const std::string bad_name = "bad\xFF\xFEname";
  perch(bad_name, listener(), true);

  // Records that cannot be read, each with a ready marker.
  const std::string record = listener();
  perch("info_empty", "", true);
  perch("info_binary", std::string("\x00\xFF{\"kiv_id\":\x01\x02", 14), true);
  perch("info_truncated", record.substr(0, record.size() / 2), true);
  fs::create_directories(perch("info_dir", std::nullopt, true) / "info.json" / "inner");
  ASSERT_EQ(::mkfifo((perch("info_fifo", std::nullopt, true) / "info.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", perch("info_device", std::nullopt, true) / "info.json");
  // 50 MB: a record followed by bytes that are no JSON (a readable record of that size takes
  // about 2 s per read, and the commands read a record up to three times).
  perch("info_huge", record + std::string(50 << 20, 'x'), true);

  // Spools that are no database, a directory, or a link out of the home.
  write_file(perch("notdb", listener(), false) / "spool.db", std::string(4096, 'n'));
  write_file(perch("spooldir", listener(), false) / "spool.db" / "inside", "x");
  fs::create_symlink(elsewhere_ / "empty.db", perch("spool_link", listener(), false) / "spool.db");

  // Markers and an inbox that are links out of the home; directories where files belong.
  const fs::path markers = perch("markers_linked", listener(), false);
  fs::create_symlink(elsewhere_ / "victim_poison.txt", markers / "poison");
  fs::create_symlink(elsewhere_ / "victim_marker.txt", markers / ".has-messages");
  fs::create_symlink(elsewhere_ / "victim_ready.txt", markers / "ready");
  fs::create_directory_symlink(elsewhere_ / "inbox_target", markers / "inbox");
  const fs::path dirs = perch("dirs_for_files", listener(), false);
  write_file(dirs / "inbox" / "sub.msg" / "inner.msg", "a directory named like a message");
  write_file(dirs / "inbox" / "a.msg", "a message");
  fs::create_directories(dirs / ".has-messages" / "inner");

  // Wrapper pid files: a directory, a FIFO, a link out of the home, a dead one.
  const fs::path status = status_dir();
  fs::create_directories(status / ".morvik-wrapper-dir.pid" / "inner");
  ASSERT_EQ(::mkfifo((status / ".morvik-wrapper-fifo.pid").c_str(), 0600), 0);
  fs::create_symlink(elsewhere_ / "pid.txt", status / ".morvik-wrapper-link.pid");
  write_file(status / ".morvik-wrapper-dead.pid", std::to_string(dead_));

  // A session cache that links out of the home; a seed whose HEAD is junk.
  fs::create_symlink(elsewhere_ / "cache.txt", kivery_ / ".session-cache");
  write_file(seed_dir() / "HEAD", "\x01junk");

  // A registry with values of the wrong types and pids out of range.
  {
    auto db = open_registry(kivery_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(exec(*db,
                     "INSERT INTO agents VALUES (NULL, '127.0.0.1:1', 1, 's');"
                     "INSERT INTO agents VALUES ('blob', X'00FF', 1, 's');"
                     "INSERT INTO agents VALUES ('text_pid', '127.0.0.1:1', 'abc', 's');"
                     "INSERT INTO agents VALUES ('real_pid', '127.0.0.1:1', 1.5, 's');"
                     "INSERT INTO agents VALUES ('negative', '127.0.0.1:1', -1, 's');"
                     "INSERT INTO agents VALUES ('notdb', '127.0.0.1:1', 4294967296, 's');"
                     "INSERT INTO agents VALUES ('spooldir', 'not an address', 7, 's');")
                    .has_value());
  }

  const auto before = snapshot(elsewhere_);
  using std::chrono::milliseconds;
  // The budget of a command without fixed waits but with git (500 ms a command) and TCP probes.
  const milliseconds budget{10000};

  const auto report = timed("doctor", budget, [] { return doctor_result(false); });
  EXPECT_EQ(report.pass_count + report.warn_count + report.fail_count, report.checks.size());
  const auto has_check = [](const DoctorOutcome& outcome, std::string_view name) {
    for (const auto& check : outcome.checks) {
      if (check.name == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_check(report, "pid:.morvik-wrapper-link.pid"));
  EXPECT_TRUE(has_check(report, "pid:.morvik-wrapper-dead.pid"));
  EXPECT_FALSE(has_check(report, "pid:.morvik-wrapper-dir.pid"));
  EXPECT_FALSE(has_check(report, "pid:.morvik-wrapper-fifo.pid"));

  const auto listed = timed("list", budget, [] { return list_result(false, false, true); });
  for (const char* id : {"notdb", "spooldir", "spool_link"}) {
    const auto* row = find_row(listed, id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->pending, 0u) << id;
  }
  for (const char* id : {"info_empty", "info_binary", "info_truncated", "info_huge", "info_dir",
                         "info_fifo", "info_device"}) {
    const auto* row = find_row(listed, id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->state, "unknown") << id;
    EXPECT_TRUE(row->online) << id;
  }
  ASSERT_NE(find_row(listed, "bad\uFFFD\uFFFDname"), nullptr);

  // A spool that cannot take the message is an error, never a message claimed as queued.
  for (const char* id : {"notdb", "spooldir", "spool_link", "linked_file"}) {
    const auto sent = timed("send", budget, [&] { return send_result(id, "me", "hello"); });
    EXPECT_FALSE(sent.has_value()) << id;
  }
  for (const std::string& id :
       {bad_name, std::string("markers_linked"), std::string("info_fifo")}) {
    const auto sent = timed("send", budget, [&] { return send_result(id, "me", "hello"); });
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(sent->status == SendStatus::Queued || sent->status == SendStatus::Sent);
  }
  auto count = pending_count(bad_name, kivery_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  EXPECT_FALSE(fs::is_symlink(markers / ".has-messages"));

  const auto fixed = timed("doctor --fix", budget, [] { return doctor_result(true); });
  EXPECT_EQ(fixed.pass_count + fixed.warn_count + fixed.fail_count, fixed.checks.size());
  EXPECT_FALSE(fs::is_symlink(status / ".morvik-wrapper-link.pid"));
  EXPECT_FALSE(fs::exists(status / ".morvik-wrapper-dead.pid"));
  EXPECT_TRUE(fs::is_directory(status / ".morvik-wrapper-dir.pid"));

  for (const char* id : {"linked_plain", "linked_file", "markers_linked", "dirs_for_files"}) {
    const auto stopped = timed("stop", budget, [&] { return stop_result(id, false); });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->stopped, std::vector<std::string>{id});
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kivery_ / "linked_plain")));
  EXPECT_TRUE(fs::is_symlink(kivery_ / "linked_file"));  // a link to a file is no perch
  EXPECT_FALSE(fs::exists(fs::symlink_status(markers / "ready")));
  EXPECT_TRUE(fs::is_symlink(markers / "inbox"));
  EXPECT_FALSE(fs::exists(dirs / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(dirs / "inbox" / "sub.msg" / "inner.msg"));
  EXPECT_FALSE(fs::is_symlink(kivery_ / ".session-cache"));
  EXPECT_EQ(read_file_or_empty(kivery_ / ".session-cache"), "x\tlinked\ny\tother\n");

  const auto all = timed("stop --all", budget + milliseconds(500),
                         [] { return stop_result(std::nullopt, true); });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->mode, StopMode::All);
  EXPECT_TRUE(fs::is_symlink(kivery_ / "linked"));  // its record is readable: only markers go
  for (const char* gone : {"info_empty", "info_huge"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(kivery_ / gone))) << gone;
  }
  // A record that is there and cannot be read as a file leaves its perch as it is, and stop says
  // which; a FIFO or device is never opened.
  std::string failures;
  for (const auto& text : all->failures) failures += text + "\n";
  for (const char* kept : {"info_fifo", "info_device", "info_dir"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kivery_ / kept / "info.json"))) << kept;
    EXPECT_NE(failures.find(std::string("perch ") + kept + " "), std::string::npos) << failures;
  }
  EXPECT_EQ(all->failures.size(), 3u) << failures;

  // Outside the home only the linked perch's markers may have gone; nothing else is changed.
  const auto after = snapshot(elsewhere_);
  for (const auto& [name, content] : before) {
    const auto found = after.find(name);
    if (found == after.end() && name.starts_with("linked_perch/")) {
      const std::string marker = name.substr(13);
      EXPECT_TRUE(marker == "ready" || marker == ".idle-ready" || marker == ".has-messages" ||
                  marker == "inbox/old.msg")
          << name << " was deleted";
      continue;
    }
    ASSERT_NE(found, after.end()) << name << " was deleted";
    EXPECT_TRUE(found->second == content) << name << " was overwritten";
  }
}

// Runs `cases` in a child process that has given up root for the user "nobody" (root reads and
// writes whatever the permissions say, and keeps the capability to do so until it changes its
// uid), after handing the child the test's temporary tree. True when the child's checks passed;
// their failures are printed by the child itself.
bool run_as_nobody(const fs::path& tree, const std::function<void()>& cases) {
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  EXPECT_EQ(::lchown(tree.c_str(), uid, gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int code = 1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      std::perror("giving up root");
    } else {
      try {
        cases();
        code = ::testing::Test::HasFailure() ? 1 : 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exception as nobody: %s\n", e.what());
      }
    }
    std::fflush(nullptr);
    ::_exit(code);  // no destructors: the parent removes the tree
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HostileHomeTest, UnreadableRecordAndReadOnlySpool) {
  const auto cases = [this] {
    const fs::path unreadable = perch("unreadable", listener(), true);
    fs::permissions(unreadable / "info.json", fs::perms::none);
    // Without this the cases below would pass without meeting a permission at all.
    ASSERT_NE(::access((unreadable / "info.json").c_str(), R_OK), 0) << "the record is readable";
    const fs::path readonly = perch("readonly", listener(), false);
    ASSERT_TRUE(enqueue_message("readonly", "me", "first", kivery_).has_value());
    fs::permissions(readonly / "spool.db", fs::perms::owner_read);
    const std::string spool_before = read_file_or_empty(readonly / "spool.db");

    const auto listed = list_result(false, false, true);
    ASSERT_NE(find_row(listed, "unreadable"), nullptr);
    EXPECT_EQ(find_row(listed, "unreadable")->state, "unknown");
    ASSERT_NE(find_row(listed, "readonly"), nullptr);

    EXPECT_FALSE(send_result("readonly", "me", "second").has_value());
    EXPECT_EQ(read_file_or_empty(readonly / "spool.db"), spool_before);
    const auto report = doctor_result(false);
    EXPECT_EQ(report.pass_count + report.warn_count + report.fail_count, report.checks.size());
    // A record that cannot be read says nothing of the perch: stop leaves it whole and says so.
    const auto stopped = stop_result("unreadable", false);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->stopped.empty());
    EXPECT_EQ(stopped->failures.size(), 1u);
    EXPECT_TRUE(fs::exists(unreadable / "info.json"));
    EXPECT_TRUE(fs::exists(unreadable / "spool.db"));
    fs::permissions(readonly / "spool.db", fs::perms::owner_all);
  };
  if (::geteuid() != 0) {
    cases();
  } else {
    EXPECT_TRUE(run_as_nobody(outside(), cases)) << "the cases failed as the user nobody";
  }
}

// Holds an exclusive lock on the registry from another connection for `hold`, on a thread of
// its own, so that every other connection meets a busy database meanwhile.
class RegistryLock {
 public:
  RegistryLock(const fs::path& file, std::chrono::milliseconds hold) {
    auto db = open_database(file);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(exec(*db, "BEGIN EXCLUSIVE").has_value());
    holder_ = std::thread([db = std::move(*db), hold]() mutable {
      std::this_thread::sleep_for(hold);
      EXPECT_TRUE(exec(db, "COMMIT").has_value());
    });
  }
  ~RegistryLock() { holder_.join(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  std::thread holder_;
};

TEST_F(HostileHomeTest, LockedRegistryIsWaitedForThenUsed) {
  using std::chrono::milliseconds;
  const milliseconds hold{1000};
  // A registry in rollback-journal mode (as an older writer may leave it): while another
  // connection holds its exclusive lock, even reading must wait.
  const fs::path file = kivery_ / ".registry";
  {
    auto db = open_database(file);
    ASSERT_TRUE(db.has_value());
    const std::string sql =
        "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
        "pid INTEGER NOT NULL, started TEXT NOT NULL);"
        "INSERT INTO agents VALUES ('target', '127.0.0.1:1', " +
        std::to_string(dead_) + ", 's');";
    ASSERT_TRUE(exec(*db, sql.c_str()).has_value());
  }
  perch("target", listener(), false);

  {
    RegistryLock lock(file, hold);
    const auto start = Clock::now();
    const auto sent =
        timed("send", milliseconds(4500), [] { return send_result("target", "me", "hi"); });
    EXPECT_GE(Clock::now() - start, hold - milliseconds(100));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Queued);
  }
  // The unreachable agent of a dead process was forgotten once the lock was gone.
  EXPECT_FALSE(lookup_address("target", kivery_).has_value());

  {
    auto db = open_database(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(exec(*db, ("INSERT INTO agents VALUES ('dead', '127.0.0.1:1', " +
                           std::to_string(dead_) + ", 's')")
                              .c_str())
                    .has_value());
  }
  {
    RegistryLock lock(file, hold);
    const auto report =
        timed("doctor --fix", milliseconds(8000), [] { return doctor_result(true); });
    bool cleaned = false;
    for (const auto& check : report.checks) {
      if (check.name == "registry") cleaned = check.detail == "0 alive, 1 stale -- cleaned";
    }
    EXPECT_TRUE(cleaned);
  }
  EXPECT_FALSE(lookup_pid("dead", kivery_).has_value());
}

TEST_F(HostileHomeTest, SessionCachesOfEveryShape) {
  const fs::path cache = session_cache_path();
  const struct {
    const char* name;
    std::string content;   // written as the cache file
    std::string expected;  // the cache after stop of "gone"
  } cases[] = {
      {"no final line feed", "a\tkeep\nb\tgone", "a\tkeep\n"},
      {"CR LF", "a\tgone\r\nb\tkeep\r\n", "b\tkeep\n"},
      {"binary, not UTF-8: left as it is", std::string("\x00\xFF\tkeep\n\x01\tgone\n", 15),
       std::string("\x00\xFF\tkeep\n\x01\tgone\n", 15)},
      {"binary, valid UTF-8", std::string("\x00\x7F\tkeep\n\x01\tgone\n", 15),
       std::string("\x00\x7F\tkeep\n", 8)},
  };
  for (const auto& c : cases) {
    write_file(cache, c.content);
    const auto stopped = stop_result("gone", false);
    ASSERT_TRUE(stopped.has_value()) << c.name;
    EXPECT_EQ(read_file_or_empty(cache), c.expected) << c.name;
  }
  fs::remove(cache);

  // A directory or a FIFO where the cache belongs: stop of one perch leaves it alone (a FIFO is
  // never opened, so nothing blocks), stop of all removes what it can and still reports.
  fs::create_directories(cache / "inner");
  ASSERT_TRUE(stop_result("gone", false).has_value());
  EXPECT_TRUE(fs::is_directory(cache / "inner"));
  ASSERT_TRUE(stop_result(std::nullopt, true).has_value());
  fs::remove_all(cache);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  ASSERT_TRUE(timed("stop", std::chrono::milliseconds(5000), [] {
                return stop_result("gone", false);
              }).has_value());
  EXPECT_EQ(fs::symlink_status(cache).type(), fs::file_type::fifo);
  ASSERT_TRUE(stop_result(std::nullopt, true).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
}

}  // namespace
}  // namespace kiv
