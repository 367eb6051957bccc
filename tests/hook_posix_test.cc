// The hooks as the host runs them on POSIX: through a shell (and wrappers), with pipes for their
// output, and killed at any moment.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/directory_lock.h"
#include "common/home.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/text.h"
#include "kiv/stop.h"
#include "sql_rows.h"
#include "support.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::kKiv;

class HookPosixTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv env_file_{"CLAUDE_ENV_FILE", std::nullopt};
  fs::path event_ = outside() / "event.json";
};

TEST_F(HookPosixTest, TheHostIsTheNearestAncestorThatIsNoShellOrWrapper) {
  testing::write_file(event_, R"({"session_id":"ab12cd34","cwd":"/p/w","source":"startup"})");
  // sh runs the hook as a child (the "; :" keeps it from exec-ing), under env and timeout.
  testing::BackgroundProcess hook(
      {"/usr/bin/env", "timeout", "20", "/bin/sh", "-c",
       "\"$0\" hook session-start < \"$1\"; :", kKiv, path_text(event_)},
      testing::OutputTo::Pipe);
  ASSERT_EQ(hook.wait(10s), 0) << hook.err();
  // Nothing of the detached join holds the hook's output open: it ends with the hook.
  const auto before = std::chrono::steady_clock::now();
  std::string out;
  for (std::string got; !(got = hook.read_output(3s)).empty();) out += got;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_NE(out.find("perch w-ab12cd"), std::string::npos) << out;

  const fs::path perch = home() / "kivery" / "w-ab12cd";
  const auto pid = testing::await_join_ready(perch, std::nullopt);
  EXPECT_EQ(read_perch_parent_pid(perch), current_pid());
  // Its own session: not in the hook's process group, which the host may end.
  ASSERT_TRUE(pid);
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
  (void)stop_result("w-ab12cd", false);
}

TEST_F(HookPosixTest, AHookKilledAtAnyMomentLosesNoMessage) {
  constexpr int kRounds = 16;
  constexpr int kPerRound = 10;
  const fs::path kivery = kivery_dir();
  ASSERT_TRUE(open_spool("alice", kivery));
  ASSERT_TRUE(remember_session(kivery, "5e55", "alice"));
  // The perch is held, so that the prompt hook does not start a join of its own.
  const auto lock = try_lock_directory(kivery / "alice");
  ASSERT_TRUE(lock && *lock);
  testing::write_file(event_, R"({"session_id":"5e55","prompt":"p"})");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 120);
  std::map<std::string, int> shown;  // body -> how many whole outputs held it
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ";
    for (int i = 0; i < kPerRound; ++i) {
      std::string body = "m";
      body += std::to_string(next++);
      body += "-end";
      shown.emplace(body, 0);
      insert += i > 0 ? ", ('bob', '" : "('bob', '";
      insert += body;
      insert += "', 0)";
    }
    testing::sql_exec(kivery / "alice" / "spool.db", insert.c_str());
    testing::write_file(kivery / "alice" / ".has-messages", "");  // as a sender leaves it
    testing::BackgroundProcess hook(
        {"/bin/sh", "-c", "exec \"$0\" hook prompt < \"$1\"", kKiv, path_text(event_)});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    hook.kill();
    // Whatever still waits, the next hook finds by the marker.
    if (*pending_count("alice", kivery) > 0) {
      EXPECT_TRUE(fs::exists(kivery / "alice" / ".has-messages")) << "round " << round;
    }
    const Json out = Json::parse(hook.out(), nullptr, false);
    if (out.is_discarded()) continue;  // cut short before its output was written
    const std::string text = out["hookSpecificOutput"]["additionalContext"];
    for (auto& [body, count] : shown) count += text.find("\n" + body + "\n") != std::string::npos;
  }
  const auto r = testing::run_command({kKiv, "inbox", "alice", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json taken = Json::parse(r.out);
  for (const auto& m : taken["messages"]) ++shown[m["body"].get<std::string>()];
  for (const auto& [body, count] : shown) EXPECT_GE(count, 1) << body << " was lost";
}

// The model is told to run kiv in its shell as the hooks run it, by kiv's own program: the
// commands it is given work in a shell whose PATH does not lead to kiv, and so does the answer
// it is told to give to a message.
TEST_F(HookPosixTest, TheCommandsTheModelIsGivenRunKivWithoutItOnThePath) {
  const auto in_backquotes = [](const std::string& text) {
    std::vector<std::string> spans;
    for (auto open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
      const auto close = text.find('`', open + 1);
      if (close == std::string::npos) break;
      spans.push_back(text.substr(open + 1, close - open - 1));
      open = close;
    }
    return spans;
  };
  using Words = std::vector<std::pair<std::string, std::string>>;
  const auto replaced = [](std::string text, const Words& words) {
    for (const auto& [word, by] : words) {
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        text.replace(at, word.size(), by);
      }
    }
    return text;
  };
  const auto shell = [](const std::string& command) {
    return testing::run_command(
        {"/usr/bin/env", "PATH=/nonexistent", "KIV=w-5e55ab", "/bin/sh", "-c", command});
  };

  testing::write_file(event_, R"({"session_id":"5e55ab","cwd":"/p/w","source":"startup"})");
  const auto started = testing::run_command(
      {"/bin/sh", "-c", "\"$0\" hook session-start < \"$1\"", kKiv, path_text(event_)});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(testing::await_join_ready(perch("w-5e55ab"), std::nullopt));
  const std::string context = Json::parse(started.out)["hookSpecificOutput"]["additionalContext"];
  const auto commands = in_backquotes(context);
  ASSERT_GE(commands.size(), 3u) << context;
  const Words words = {{"TARGET", "w-5e55ab"}, {"MESSAGE", "'ping'"}};
  for (const auto& command : commands) {
    if (command.find("MESSAGE_ID") != std::string::npos) continue;  // answered below
    SCOPED_TRACE(command);
    const auto r = shell(replaced(command, words));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // The send put a message in the perch, and the inbox took it: a second one for the prompt,
  // from a sender that the answer reaches.
  ASSERT_EQ(
      testing::run_command({kKiv, "send", "--from", "w-5e55ab", "w-5e55ab", "ping"}).exit_code, 0);
  testing::write_file(event_, R"({"session_id":"5e55ab","cwd":"/p/w","prompt":"p"})");
  const auto prompted = testing::run_command(
      {"/bin/sh", "-c", "\"$0\" hook prompt < \"$1\"", kKiv, path_text(event_)});
  ASSERT_EQ(prompted.exit_code, 0) << prompted.err;
  const std::string shown = Json::parse(prompted.out)["hookSpecificOutput"]["additionalContext"];
  const auto id_at = shown.find("(message ");
  ASSERT_NE(id_at, std::string::npos) << shown;
  const std::string message_id = shown.substr(id_at + 9, 32);
  const auto answers = in_backquotes(shown);
  ASSERT_FALSE(answers.empty()) << shown;
  const auto answered = shell(
      replaced(answers[0],
               Words{{"MESSAGE_ID", message_id}, {"SENDER", "w-5e55ab"}, {"MESSAGE", "'pong'"}}));
  EXPECT_EQ(answered.exit_code, 0) << answers[0] << ": " << answered.out << answered.err;
  (void)stop_result("w-5e55ab", false);
}

// A prompt hook killed once it has taken the messages, while its output waits for a reader
// (a pipe that holds one page, less than the messages fill), leaves them with their marker.
TEST_F(HookPosixTest, APromptHookKilledWhileItWritesLeavesTheMarker) {
  const fs::path kivery = kivery_dir();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(enqueue_message("alice", "bob", std::string(1000, 'x'), kivery));
  }
  ASSERT_TRUE(remember_session(kivery, "5e55", "alice"));
  // The perch is held, so that the prompt hook does not start a join of its own.
  const auto lock = try_lock_directory(kivery / "alice");
  ASSERT_TRUE(lock && *lock);
  testing::write_file(event_, R"({"session_id":"5e55","prompt":"p"})");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(out[0], F_SETPIPE_SZ, 4096), 0);
  ASSERT_LT(::fcntl(out[0], F_GETPIPE_SZ), 8000);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, event_.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const char* a : {kKiv.c_str(), "hook", "prompt"}) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, kKiv.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const fs::path spool = kivery / "alice" / "spool.db";
  const bool took = testing::eventually([&] {
    return testing::sql_rows(spool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'claims'") ==
               std::vector<std::vector<std::string>>{{"1"}} &&
           testing::sql_rows(spool,
                             "SELECT COUNT(*) FROM claims WHERE pid = " + std::to_string(pid)) ==
               std::vector<std::vector<std::string>>{{"8"}};
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(out[0]);
  ASSERT_TRUE(took);
  EXPECT_TRUE(fs::exists(kivery / "alice" / ".has-messages"));
  EXPECT_EQ(*pending_count("alice", kivery), 8u);
}

// A session resumed in a new host process (this test process) while the join of its last run
// still holds the perch, following that run's host: a host that still runs keeps its join, one
// that has ended hands the perch over at once, by the session-start hook and by the prompt hook.
// The old join is held stopped, so that it cannot see its host end by itself and leave first.
TEST_F(HookPosixTest, AResumedSessionTakesOverFromAJoinWhoseHostHasEnded) {
  const fs::path kivery = kivery_dir();
  for (const std::string hook : {"session-start", "prompt"}) {
    SCOPED_TRACE(hook);
    const std::string session = "5e55-" + hook, id = "back-" + hook;
    ASSERT_TRUE(remember_session(kivery, session, id));
    testing::write_file(
        event_, Json{{"session_id", session}, {"source", "resume"}, {"prompt", "p"}}.dump());
    const auto run_hook = [&] {
      return testing::run_command(
          {"/bin/sh", "-c", "\"$0\" hook " + hook + " < \"$1\"", kKiv, path_text(event_)});
    };
    testing::ChildProcess old_host;
    testing::BackgroundProcess old_join(
        {kKiv, "join", "--state", "live", "--watch", std::to_string(old_host.pid()), "--", id});
    ASSERT_TRUE(testing::await_join_ready(perch(id), old_join)) << old_join.err();

    auto r = run_hook();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (hook == "session-start") {
      EXPECT_NE(r.out.find("another process holds the perch " + id), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_perch_pid(perch(id)), old_join.pid()) << "its host runs: the join stays";

    ASSERT_EQ(::kill(static_cast<pid_t>(old_join.pid()), SIGSTOP), 0);
    old_host.kill_unreaped();
    r = run_hook();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("another process holds"), std::string::npos) << r.out;
    EXPECT_TRUE(old_join.wait(5s)) << "the old join is gone";
    const auto now = testing::await_join_ready(perch(id), std::nullopt);
    ASSERT_TRUE(now) << testing::read_file_or_empty(home() / "logs" / ("join-" + id + ".log"));
    EXPECT_NE(*now, old_join.pid());
    EXPECT_EQ(read_perch_parent_pid(perch(id)), current_pid()) << "it follows the new host";
    EXPECT_TRUE(is_perch_online(kivery, id));
    (void)stop_result(id, false);
  }
}

}  // namespace
}  // namespace kiv
