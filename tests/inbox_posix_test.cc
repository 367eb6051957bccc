// kiv inbox run by a user who may read a perch but not take from it (POSIX users), and a
// backlog larger than a reader's memory bound (kiv inbox's and a hook's), measured by the
// kernel's count of the child.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/home.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/text.h"
#include "sql_rows.h"
#include "support.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

class InboxPosixTest : public testing::HomeTest {};

// Another user who can read the perch but not write to it cannot take its messages: the reader
// says why and fails, and the messages stay for the perch's own user.
TEST_F(InboxPosixTest, AReaderThatMayNotTakeFailsWithTheReason) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  const fs::path kivery = kivery_dir();
  ASSERT_TRUE(enqueue_message("alice", "bob", "for alice only", kivery));
  fs::create_directories(kivery / "alice" / "inbox");
  for (const auto& entry : fs::recursive_directory_iterator(outside())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(outside(), fs::perms(0755));
  for (const char* place : {"spool", "inbox"}) {
    SCOPED_TRACE(place);
    if (std::string(place) == "inbox") {
      testing::write_file(
          kivery / "alice" / "inbox" / "1.msg",
          R"({"from":"bob","body":"a file","received_at":"2026-01-01T00:00:00.000Z","via":"tcp"})");
      fs::permissions(kivery / "alice" / "inbox" / "1.msg", fs::perms(0644));
    }
    const auto other = testing::run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", kKiv, "inbox", "alice"});
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    EXPECT_NE(other.err.find("cannot take"), std::string::npos) << other.err;
    EXPECT_EQ(other.out.find("No messages."), std::string::npos) << other.out;
  }
  const auto own = testing::run_command({kKiv, "inbox", "alice"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find("for alice only"), std::string::npos) << own.out;
  EXPECT_NE(own.out.find("a file"), std::string::npos) << own.out;
}

// A reader whose output fails leaves the spool's marker, which the hooks look at, with the
// messages; one that writes them out takes the marker with the last of them.
TEST_F(InboxPosixTest, TheMarkerGoesOnlyWithATakeThatWasWrittenOut) {
  const fs::path kivery = kivery_dir();
  const fs::path marker = kivery / "alice" / ".has-messages";
  const struct {
    const char* output;
    int exit_code;
    bool marked;  // the marker and both messages are left
  } cases[] = {
      {"/dev/full", 1, true},
      {"/dev/null", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (const char* body : {"one", "two"})
      ASSERT_TRUE(enqueue_message("alice", "bob", body, kivery));
    const auto r =
        testing::run_command({"/bin/sh", "-c", "exec \"$0\" inbox alice > \"$1\"", kKiv, c.output});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(fs::exists(marker), c.marked);
    EXPECT_EQ(*pending_count("alice", kivery), c.marked ? 2u : 0u);
  }
}

// Runs the program with its output into `out`; its exit status and its peak resident memory
// in kB as the kernel counted it when the child ended. The child's count starts from this
// process's peak at the start (a started child shares this process's memory until it runs the
// program), so that peak is first brought down to what this process holds now: the figure is
// then at most this process's size above the child's own.
// Its standard input is `in` when one is named.
std::pair<int, long> run_measured(const std::vector<std::string>& argv, const fs::path& out,
                                  const fs::path& in = {}) {
  // What this process freed goes back to the system first: an earlier test's large outputs
  // would otherwise still count in this process's size.
  ::malloc_trim(0);
  testing::write_file("/proc/self/clear_refs", "5");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, 0};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// Queues `count` messages from bob at 2026-01-01T00:00:00Z, each body its six-digit number
// padded to `length` with "x".
void queue_backlog(const fs::path& spool, int count, std::size_t length) {
  testing::sql_exec(spool, ("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < " +
                            std::to_string(count - 1) +
                            ") INSERT INTO messages (from_id, body, created_at) SELECT 'bob', "
                            "printf('%06d', i) || substr(replace(hex(zeroblob(" +
                            std::to_string(length) + ")), '0', 'x'), 7, " + std::to_string(length) +
                            " - 6), 1767225600 FROM n")
                               .c_str());
}

// A backlog larger than the memory bound is taken whole, in order, nothing left behind, by a
// reader that never holds more than a few batches: as text and as one JSON document.
TEST_F(InboxPosixTest, ABacklogLargerThanTheMemoryBoundIsTakenWithinIt) {
  constexpr int kCount = 8000;
  constexpr int kLength = 10240;  // 80 MB of bodies
  constexpr long kBoundKb = 64 * 1024;
  const fs::path spool = kivery_dir() / "alice" / "spool.db";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  // Both takes run before this process reads their outputs, while it is small.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    queue_backlog(spool, kCount, kLength);
    ASSERT_GT(fs::file_size(spool), static_cast<std::uintmax_t>(kBoundKb) * 1024);
    std::vector<std::string> argv{testing::kKiv, "inbox", "alice"};
    if (json) argv.push_back("--json");
    const auto [status, peak_kb] = run_measured(argv, outside() / (json ? "json" : "text"));
    ASSERT_EQ(status, 0);
    // Under a sanitizer its allocator's own memory sets the peak; the take is checked still.
    if (!testing::kSanitized) {
      EXPECT_LT(peak_kb, kBoundKb);
    }
    EXPECT_EQ(testing::sql_rows(spool, "SELECT COUNT(*) FROM messages"),
              (std::vector<std::vector<std::string>>{{"0"}}));
  }
  std::vector<std::string> bodies;
  for (int i = 0; i < kCount; ++i) {
    std::string body = std::to_string(1000000 + i).substr(1);
    body.resize(kLength, 'x');
    bodies.push_back(std::move(body));
  }
  // The text: one blank line between two messages, within a batch and across batches.
  const std::string text = testing::read_file_or_empty(outside() / "text");
  std::vector<std::string> shown;
  const std::string head = "From bob (message ";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
    at = text.find("(spool):\n", at) + 9;
    const std::size_t end = text.find('\n', at);
    shown.push_back(text.substr(at, end - at));
    if (end + 1 < text.size()) {
      EXPECT_EQ(text.compare(end, 2 + head.size(), "\n\n" + head), 0) << at;
    }
  }
  EXPECT_TRUE(shown == bodies) << shown.size() << " messages shown";
  const auto document =
      nlohmann::json::parse(testing::read_file_or_empty(outside() / "json"), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  EXPECT_EQ(document["id"], "alice");
  shown.clear();
  for (const auto& m : document["messages"]) shown.push_back(m["body"].get<std::string>());
  EXPECT_TRUE(shown == bodies) << shown.size() << " messages shown";
}

// A hook takes a backlog larger than the memory bound within it too: here messages too long for
// its output, then short ones, which it shows as far as its output holds them, saying how many
// more wait and how many more are too long, and leaving all but those it showed.
TEST_F(InboxPosixTest, AHookTakesABacklogLargerThanTheMemoryBoundWithinIt) {
  constexpr int kLong = 6000;
  constexpr int kLength = 12288;  // 72 MB of bodies, each too long for a hook's output
  constexpr int kShort = 100;     // of some 200 bytes each, more than the output holds
  constexpr long kBoundKb = 64 * 1024;
  const fs::path spool = kivery_dir() / "alice" / "spool.db";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  queue_backlog(spool, kLong, kLength);
  for (int i = 0; i < kShort; ++i) {
    ASSERT_TRUE(enqueue_message(
        "alice", "carol", "short " + std::to_string(i) + std::string(100, 's'), kivery_dir()));
  }
  ASSERT_GT(fs::file_size(spool), static_cast<std::uintmax_t>(kBoundKb) * 1024);
  const std::string session = "5e55-71";
  ASSERT_TRUE(remember_session(kivery_dir(), session, "alice"));
  testing::write_file(outside() / "event",
                      nlohmann::json{{"session_id", session},
                                     {"transcript_path", "/tmp/transcript.jsonl"},
                                     {"cwd", path_text(outside())},
                                     {"hook_event_name", "Stop"},
                                     {"stop_hook_active", false}}
                          .dump());
  const auto [status, peak_kb] =
      run_measured({testing::kKiv, "hook", "stop"}, outside() / "hook-out", outside() / "event");
  ASSERT_EQ(status, 0);
  if (!testing::kSanitized) {
    EXPECT_LT(peak_kb, kBoundKb);
  }
  const auto out =
      nlohmann::json::parse(testing::read_file_or_empty(outside() / "hook-out"), nullptr, false);
  ASSERT_TRUE(out.is_object());
  const std::string text = out["hookSpecificOutput"]["additionalContext"].get<std::string>();
  // The short ones from the first on, in order, as many as fit.
  int shown = 0;
  const auto body = [](int i) {
    return "\nshort " + std::to_string(i) + std::string(100, 's') + "\n";
  };
  while (text.find(body(shown)) != std::string::npos) ++shown;
  EXPECT_GT(shown, 0) << text;
  EXPECT_LT(shown, kShort) << text;
  EXPECT_EQ(text.find("\nshort " + std::to_string(shown)), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + std::to_string(kShort - shown) + " more waiting"), std::string::npos)
      << text;
  std::size_t listed = 0;
  for (auto at = text.find("is too long to show here"); at != std::string::npos;
       at = text.find("is too long to show here", at + 1)) {
    ++listed;
  }
  EXPECT_GT(listed, 0u) << text;
  EXPECT_NE(text.find("\n" + std::to_string(kLong - listed) + " more too long to show here"),
            std::string::npos)
      << text;
  EXPECT_EQ(testing::sql_rows(spool, "SELECT COUNT(*) FROM messages"),
            (std::vector<std::vector<std::string>>{{std::to_string(kLong + kShort - shown)}}));
}

// A take writes as it goes and removes only what it wrote out: text batch by batch, a JSON
// document only once it is written whole. Here the reader's output goes away in the middle.
TEST_F(InboxPosixTest, AnOutputThatGoesAwayMidwayKeepsWhatWasNotWrittenOut) {
  constexpr int kCount = 1200;
  constexpr std::size_t kLength = 10240;  // 12 MB: three batches and more
  const fs::path spool = kivery_dir() / "alice" / "spool.db";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    queue_backlog(spool, kCount, kLength);
    std::vector<std::string> argv{testing::kKiv, "inbox", "alice"};
    if (json) argv.push_back("--json");
    testing::BackgroundProcess reader(argv, testing::OutputTo::Pipe);
    std::string read;
    while (read.size() < (std::size_t{5} << 20)) {
      const std::string more = reader.read_output(std::chrono::seconds(30));
      ASSERT_FALSE(more.empty()) << read.size();
      read += more;
    }
    reader.close_output();
    EXPECT_EQ(reader.wait(std::chrono::seconds(30)), 1) << reader.err();
    const auto left =
        testing::sql_rows(spool, "SELECT substr(body, 1, 6) FROM messages ORDER BY id");
    // Nothing lost: the rows still there are the last ones, from the first not read whole on.
    std::size_t whole = 0;
    for (std::size_t at = read.find("xx"); at != std::string::npos; at = read.find("xx", at)) {
      if (at + kLength - 6 > read.size()) break;
      ++whole;
      at += kLength - 6;
    }
    ASSERT_FALSE(left.empty());
    const int first_left = std::stoi(left.front().front());
    EXPECT_EQ(left.size(), static_cast<std::size_t>(kCount - first_left));
    EXPECT_LE(static_cast<std::size_t>(first_left), whole);
    if (json) {
      EXPECT_EQ(first_left, 0);
    } else {
      EXPECT_GT(first_left, 0);  // the batches written before the output went
    }
    testing::sql_exec(spool, "DELETE FROM messages");
  }
}

}  // namespace
}  // namespace kiv
