// kiv hook and kiv join --watch end to end: the host's events replayed as JSON on the standard
// input of real kiv processes, against a temporary home. The test process plays the host: the
// hook's nearest ancestor that is no shell is this process, so the joins started watch it and
// each test stops them at its end.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/activity.h"
#include "common/directory_lock.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/text.h"
#include "kiv/hook.h"
#include "kiv/stop.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::kKiv;

// Whether no process holds the perch's lock. A killed join's main thread shows as ended before
// its last thread has let go of its files, the lock among them, and until then the hooks rightly
// see the perch as held.
bool let_go(const fs::path& perch) {
  const auto lock = try_lock_directory(perch);
  return lock && *lock;
}

class HookTest : public testing::HomeTest {
 protected:
  HookTest() : env_file_("CLAUDE_ENV_FILE", path_text(outside() / "env")) {}
  ~HookTest() override {
    for (const auto& id : joined_) (void)stop_result(id, false);
  }

  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};
  testing::ScopedEnv env_file_;
  std::vector<std::string> joined_;  // perches whose joins the test stops at its end

  testing::CommandResult kiv(std::vector<std::string> args, std::string_view input = {}) {
    std::vector<std::string> argv{kKiv};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv, input);
  }

  // The event as the host writes it: the fields every event has, and the event's own.
  static std::string event(const std::string& name, const std::string& session, Json extra) {
    Json json = {{"session_id", session},
                 {"transcript_path", "/tmp/transcript.jsonl"},
                 {"cwd", "/work/projects/My Project"},
                 {"hook_event_name", name}};
    json.update(extra);
    return json.dump();
  }

  // Runs the session-start hook; the additionalContext it printed.
  std::string start(const std::string& session, const std::string& source) {
    const auto r =
        kiv({"hook", "session-start"}, event("SessionStart", session, {{"source", source}}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Json out = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out;
    if (out.is_discarded()) return "";
    EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "SessionStart");
    return out["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }

  // Waits for the perch's join to be ready; its pid.
  std::optional<std::uint32_t> joined(const std::string& id) {
    joined_.push_back(id);
    const auto pid = testing::await_join_ready(perch(id), std::nullopt);
    EXPECT_TRUE(pid) << testing::read_file_or_empty(home() / "logs" / ("join-" + id + ".log"));
    return pid;
  }

  std::string cache() const {
    return testing::read_file_or_empty(home() / "kivery" / ".session-cache");
  }
};

TEST_F(HookTest, ASessionKeepsItsPerchAndItsOneJoinThroughResumeCompactAndClear) {
  const std::string id = "My-Project-0f3a9c";
  EXPECT_NE(start("0f3a9c1e-77aa-4b1c-9d2e-123456789abc", "startup").find("perch " + id),
            std::string::npos);
  const auto pid = joined(id);
  ASSERT_TRUE(pid);
  const auto record = read_perch_info(perch(id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->parent_pid, current_pid()) << "the host is the hook's nearest non-shell";
  EXPECT_EQ(record->state, PerchState::Live);
  EXPECT_EQ(cache(), "0f3a9c1e-77aa-4b1c-9d2e-123456789abc\t" + id + "\n");
  EXPECT_EQ(testing::read_file_or_empty(outside() / "env"),
            "export KIV='" + id + "'\nexport LIVE=1\n");
  {
    // The session's commands run with what the environment file exported: the doctor has
    // nothing to say of the session. (Its tracked check is git's: no git runs under Wine.)
    testing::ScopedEnv kiv_set("KIV", id), live_set("LIVE", "1");
    const auto doctor = kiv({"doctor", "--json"});
    const Json report = Json::parse(doctor.out, nullptr, false);
    ASSERT_TRUE(report.is_object() && report["checks"].size() == 7) << doctor.out;
    for (const Json& check : report["checks"]) {
      if (check["name"] != "tracked") {
        EXPECT_EQ(check["status"], "pass") << check.dump();
      }
    }
  }

  for (const char* source : {"resume", "compact"}) {
    SCOPED_TRACE(source);
    EXPECT_NE(start("0f3a9c1e-77aa-4b1c-9d2e-123456789abc", source).find("perch " + id),
              std::string::npos);
    // A second join would be refused (the first holds the perch) and say so in the log. That
    // nothing was started can only be seen after a while: a join is refused at its first step,
    // sooner than it would be ready, and under Wine on two busy cores 50 joins were ready within
    // 1.2 s of their start, so 2 s leaves room for a loaded machine.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(read_perch_pid(perch(id)), pid);
    EXPECT_EQ(
        testing::read_file_or_empty(home() / "logs" / ("join-" + id + ".log")).find("already"),
        std::string::npos)
        << "no second join";
    EXPECT_EQ(cache(), "0f3a9c1e-77aa-4b1c-9d2e-123456789abc\t" + id + "\n");
  }
  // A cleared session has a new id in the same host: the same perch, the older line stays.
  EXPECT_NE(start("5e6f7a8b-0000-4000-8000-000000000000", "clear").find("perch " + id),
            std::string::npos);
  EXPECT_EQ(cache(), "0f3a9c1e-77aa-4b1c-9d2e-123456789abc\t" + id +
                         "\n5e6f7a8b-0000-4000-8000-000000000000\t" + id + "\n");
  EXPECT_EQ(read_perch_pid(perch(id)), pid);

  // A fork is a session of its own.
  EXPECT_NE(start("9a8b7c6d-1111-4000-8000-000000000000", "fork").find("perch My-Project-9a8b7c"),
            std::string::npos);
  EXPECT_TRUE(joined("My-Project-9a8b7c"));
  EXPECT_EQ(read_perch_pid(perch(id)), pid);
}

TEST_F(HookTest, KivNamesThePerchAndTheEnvironmentFileQuotesIt) {
  testing::ScopedEnv named("KIV", "-it's $(here)");
  EXPECT_NE(start("aaaa", "startup").find("perch -it's $(here)"), std::string::npos);
  EXPECT_TRUE(joined("-it's $(here)"));
  EXPECT_EQ(testing::read_file_or_empty(outside() / "env"),
            "export KIV='-it'\\''s $(here)'\nexport LIVE=1\n");
}

TEST_F(HookTest, FreshPerchIdsAreReadableAndValid) {
  struct Case {
    std::string directory, session;
    std::size_t suffix;
    std::string id;
  } cases[] = {
      {"kiv", "0F3A9C1E-77aa", 6, "kiv-0f3a9c"},
      {"My Project", "0f3a9c1e", 6, "My-Project-0f3a9c"},
      {"..hidden..", "abc", 6, "hidden-abc"},
      {"a:b\\c/d", "1-2-3-4-5-6-7", 4, "a-b-c-d-1234"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "x", 6, "caf-x"},
      {"", "", 6, "session"},
      {"----", "0f3a9c1e", 10, "session-0f3a9c1e"},
      {std::string(40, 'n'), "7", 6, std::string(24, 'n') + "-7"},
  };
  for (const auto& c : cases) {
    const std::string id = fresh_perch_id(c.directory, c.session, c.suffix);
    EXPECT_EQ(id, c.id) << c.directory;
    EXPECT_TRUE(names_perch(id) && fits_session_cache(id)) << id;
  }
}

TEST_F(HookTest, PromptAndStopShowWaitingMessagesOnce) {
  const std::string session = "5e55-10";
  ASSERT_TRUE(remember_session(kivery_dir(), session, "alice"));
  testing::BackgroundProcess alice({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(perch("alice"), alice)) << alice.err();
  const auto prompt = [&] {
    return kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "go on"}}));
  };
  const auto stop = [&](bool active) {
    return kiv({"hook", "stop"}, event("Stop", session, {{"stop_hook_active", active}}));
  };

  auto r = prompt();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "nothing waits: nothing to say";

  ASSERT_EQ(kiv({"send", "--from", "bob", "alice", "first one"}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "--from", "carol", "alice", "second\nline"}).exit_code, 0);
  r = prompt();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  const std::string text = out["hookSpecificOutput"]["additionalContext"];
  const auto first = text.find("From bob (message "), second = text.find("From carol (message ");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_NE(text.find("first one"), std::string::npos);
  EXPECT_NE(text.find("second\nline"), std::string::npos);
  EXPECT_EQ(prompt().out, "") << "each message is shown once";

  ASSERT_EQ(kiv({"send", "--from", "bob", "alice", "before you stop"}).exit_code, 0);
  r = stop(true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "a stop the hook already blocked is let through";
  r = stop(false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Handed to the model as it goes on, with no decision that the host would show as a problem.
  const Json stopped = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(stopped.is_object()) << r.out;
  EXPECT_EQ(stopped.size(), 1u) << r.out;
  EXPECT_EQ(stopped["hookSpecificOutput"]["hookEventName"], "Stop");
  EXPECT_NE(stopped["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "\nbefore you stop\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stop(false).out, "");
}

// After each batch of tool calls: what waits is shown to the working model and taken once; with
// nothing waiting the spool is not opened (a spool that cannot be read goes unnoticed until its
// marker says something waits).
TEST_F(HookTest, TheToolBatchHookShowsWaitingMessagesAndOpensNoSpoolWhenNoneWaits) {
  const std::string session = "5e55-13";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  ASSERT_TRUE(remember_session(kivery_dir(), session, "alice"));
  const auto batch = [&] {
    return kiv({"hook", "post-tool-batch"},
               event("PostToolBatch", session, {{"tool_calls", Json::array()}}));
  };
  const fs::path spool = perch("alice") / "spool.db";
  testing::write_file(spool, "not a database");
  auto r = batch();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "nothing waits: the spool is not opened";
  testing::write_file(perch("alice") / ".has-messages", "");
  r = batch();
  EXPECT_NE(r.err, "") << "the marker says something waits: the spool is read";

  fs::remove(spool);
  ASSERT_EQ(kiv({"send", "--from", "bob", "alice", "first one"}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "--from", "carol", "alice", "second"}).exit_code, 0);
  r = batch();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "PostToolBatch");
  const std::string text = out["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(text.find("From bob (message "), std::string::npos) << text;
  EXPECT_NE(text.find("\nfirst one\n"), std::string::npos) << text;
  EXPECT_NE(text.find("From carol (message "), std::string::npos) << text;
  r = batch();
  EXPECT_EQ(r.out, "") << "each message is shown once";
  EXPECT_EQ(*pending_count(perch("alice")), 0u);
}

// The session's hooks say what it does: idle from its start, busy from a prompt, idle again once
// the model stops (the hook between tool calls, and a stop that hands messages over, after which
// the model goes on, leave it busy).
TEST_F(HookTest, TheHooksWriteTheSessionsActivity) {
  const std::string session = "5e55-20";
  EXPECT_FALSE(start(session, "startup").empty());
  const std::string id = "My-Project-5e5520";
  const auto activity = [&] { return read_activity(perch(id)); };
  ASSERT_TRUE(activity());
  EXPECT_EQ(activity()->activity, Activity::Idle);
  ASSERT_TRUE(joined(id));

  auto r = kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "go on"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(activity());
  EXPECT_EQ(activity()->activity, Activity::Busy);
  const std::string busy_since = activity()->since;
  r = kiv({"hook", "post-tool-batch"},
          event("PostToolBatch", session, {{"tool_calls", Json::array()}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(activity()->since, busy_since) << "between tool calls";
  const auto stop = [&](bool active) {
    return kiv({"hook", "stop"}, event("Stop", session, {{"stop_hook_active", active}}));
  };
  // A stop that hands a message over: the model goes on with it.
  ASSERT_EQ(kiv({"send", "--from", "bob", id, "before you stop"}).exit_code, 0);
  r = stop(false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out, "");
  EXPECT_EQ(activity()->activity, Activity::Busy);
  EXPECT_EQ(activity()->since, busy_since) << "on a stop the model goes on from";
  // The stop after that goes on, and a plain stop, leave the session idle.
  for (const bool active : {true, false}) {
    ASSERT_TRUE(write_activity(perch(id), Activity::Busy));
    r = stop(active);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "") << active;
    EXPECT_EQ(activity()->activity, Activity::Idle) << active;
    EXPECT_GE(activity()->since, busy_since) << active;
  }

  const Json who = Json::parse(kiv({"who", "--json"}).out);
  ASSERT_EQ(who["online"].size(), 1u) << who;
  EXPECT_EQ(who["online"][0]["id"], id);
  EXPECT_EQ(who["online"][0]["activity"], "idle");

  // A stop for a perch that is gone brings no directory back.
  ASSERT_TRUE(remember_session(kivery_dir(), "5e55-21", "gone"));
  r = kiv({"hook", "stop"}, event("Stop", "5e55-21", {{"stop_hook_active", false}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(perch("gone")));
}

// The session's end takes its perch offline before the hook returns, for every reason that ends
// it; after a clear the session goes on with its perch. A perch that nothing waits in goes (a send
// to it finds no perch); one that holds a message stays, ended. The cache line stays either way,
// so the session's next prompt (a resume) joins the same perch again and is shown the message.
TEST_F(HookTest, SessionEndMakesThePerchLeaveAtOnceButNotForAClear) {
  const std::string session = "5e55-30";
  EXPECT_FALSE(start(session, "startup").empty());
  const std::string id = "My-Project-5e5530";
  auto pid = joined(id);
  ASSERT_TRUE(pid);
  const auto end = [&](const char* reason) {
    return kiv({"hook", "session-end"}, event("SessionEnd", session, {{"reason", reason}}));
  };
  auto r = end("clear");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(is_perch_online(kivery_dir(), id));
  EXPECT_TRUE(is_pid_alive(*pid));
  EXPECT_EQ(read_activity(perch(id))->activity, Activity::Idle);

  bool waiting = false;
  for (const char* reason : {"logout", "prompt_input_exit", "other", "resume"}) {
    SCOPED_TRACE(reason);
    waiting = !waiting;
    if (waiting) {
      ASSERT_EQ(kiv({"send", "--from", "bob", id, std::string("before ") + reason}).exit_code, 0);
    }
    r = end(reason);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(is_perch_online(kivery_dir(), id)) << "offline when the hook returns";
    EXPECT_FALSE(is_pid_alive(*pid));
    EXPECT_EQ(session_perch(kivery_dir(), session), id) << "the cache line stays";
    if (waiting) {
      ASSERT_TRUE(read_activity(perch(id)));
      EXPECT_EQ(read_activity(perch(id))->activity, Activity::Ended);
      EXPECT_EQ(*pending_count(perch(id)), 1u);
    } else {
      EXPECT_FALSE(fs::exists(perch(id))) << "nothing waited: the perch is gone";
      EXPECT_EQ(kiv({"send", "--json", id, "too late"}).out,
                "{\"target\":\"" + id + "\",\"status\":\"no_perch\",\"queued\":false}\n");
    }
    for (const auto& entry : fs::directory_iterator(kivery_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".ended"))
          << "nothing of it is left aside: " << entry.path();
    }

    // The session comes back: resumed, or (as after a resume in the same host) at its prompt.
    if (waiting) {
      r = kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "p"}}));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find(std::string("before ") + reason), std::string::npos) << r.out;
    } else {
      EXPECT_NE(start(session, "resume").find("perch " + id), std::string::npos);
    }
    const auto old = *pid;
    ASSERT_TRUE(testing::eventually([&] {
      pid = testing::await_join_ready(perch(id), std::nullopt, [] { return true; });
      return pid && *pid != old;
    }));
  }
}

// kiv stop ends the session's join but keeps its perch, and with it the session's cache line: the
// session resumed after it gets the same id, and the message sent while it was stopped is shown
// at its next prompt.
TEST_F(HookTest, ASessionKeepsItsIdAcrossAStop) {
  const std::string session = "0f3a9c1e-77aa-4b1c-9d2e-000000000040";
  const std::string id = "My-Project-0f3a9c";
  EXPECT_NE(start(session, "startup").find("perch " + id), std::string::npos);
  const auto pid = joined(id);
  ASSERT_TRUE(pid);
  const auto stopped = kiv({"stop", id});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(session_perch(kivery_dir(), session), id);
  const auto sent = kiv({"send", "--json", "--from", "bob", id, "while you were stopped"});
  EXPECT_NE(sent.out.find("\"queued\""), std::string::npos) << sent.out;

  EXPECT_NE(start(session, "resume").find("perch " + id), std::string::npos);
  ASSERT_TRUE(testing::eventually([&] {
    const auto now = testing::await_join_ready(perch(id), std::nullopt, [] { return true; });
    return now && *now != *pid;
  }));
  const auto r = kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "p"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("while you were stopped"), std::string::npos) << r.out;
}

// A perch that a process of another host holds (KIV set to a shared id) stays as it is.
TEST_F(HookTest, SessionEndLeavesAPerchHeldForAnotherHost) {
  testing::ChildProcess other_host;
  testing::BackgroundProcess shared(
      {kKiv, "join", "--watch", std::to_string(other_host.pid()), "--", "shared"});
  ASSERT_TRUE(testing::await_join_ready(perch("shared"), shared)) << shared.err();
  ASSERT_TRUE(remember_session(kivery_dir(), "5e55-31", "shared"));
  const auto r =
      kiv({"hook", "session-end"}, event("SessionEnd", "5e55-31", {{"reason", "logout"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(is_perch_online(kivery_dir(), "shared"));
  EXPECT_FALSE(read_activity(perch("shared")));
}

TEST_F(HookTest, MessagesBeyondTheOutputLimitWaitForTheNextReader) {
  const std::string session = "5e55-11";
  ASSERT_TRUE(remember_session(kivery_dir(), session, "alice"));
  testing::BackgroundProcess alice({kKiv, "join", "alice"});
  ASSERT_TRUE(testing::await_join_ready(perch("alice"), alice)) << alice.err();
  std::string body(1000, 'x');
  for (int i = 0; i < 20; ++i) {
    body[0] = static_cast<char>('a' + i);
    ASSERT_EQ(kiv({"send", "--from", "bob", "alice", body}).exit_code, 0);
  }
  const auto r = kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "p"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LE(r.out.size(), 10000u);
  const std::string text =
      Json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = text.find("From bob", at)) != std::string::npos; ++at) ++shown;
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 20u);
  EXPECT_NE(text.find(std::to_string(20 - shown) + " more waiting"), std::string::npos) << text;
  // The next prompt goes on right after the last one shown; kiv inbox takes what is left.
  const auto next = kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "p"}}));
  const std::string more =
      Json::parse(next.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  std::string expected = "\nFrom bob (message ";
  const auto at = more.find(expected);
  ASSERT_NE(at, std::string::npos) << more;
  EXPECT_EQ(more[more.find(":\n", at) + 2], static_cast<char>('a' + shown)) << more;
  std::size_t shown_next = 0;
  for (std::size_t i = 0; (i = more.find("From bob", i)) != std::string::npos; ++i) ++shown_next;
  const Json inbox = Json::parse(kiv({"inbox", "alice", "--json"}).out);
  ASSERT_EQ(inbox["messages"].size(), 20 - shown - std::min<std::size_t>(shown_next, 20 - shown));
}

// A message that the output could never hold is passed over: the ones behind it are shown, and
// the note that it waits for kiv inbox is given once, not at every stop.
TEST_F(HookTest, AMessageTooLongToShowHoldsNoneBackAndIsNotedOnce) {
  const std::string session = "5e55-14";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  ASSERT_TRUE(remember_session(kivery_dir(), session, "alice"));
  const auto stop = [&] {
    const auto r = kiv({"hook", "stop"}, event("Stop", session, {{"stop_hook_active", false}}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(r.out.size(), 10000u);
    if (r.out.empty()) return std::string();
    const Json out = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(out.is_object()) << r.out;
    if (!out.is_object()) return std::string();
    return out["hookSpecificOutput"]["additionalContext"].get<std::string>();
  };
  const auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  const std::string long_body(9500, 'L');
  for (const std::string& body :
       {std::string("short one"), long_body, std::string("short two"), std::string(9800, 'M')}) {
    ASSERT_EQ(kiv({"send", "--from", "bob", "alice", body}).exit_code, 0);
  }
  const std::string first = stop();
  EXPECT_NE(first.find("\nshort one\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\nshort two\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("LLLL"), std::string::npos);
  EXPECT_EQ(count(first, "too long to show"), 2u) << first;
  EXPECT_EQ(first.find("more waiting"), std::string::npos) << first;

  EXPECT_EQ(stop(), "") << "the long ones were noted already";
  EXPECT_EQ(kiv({"hook", "prompt"}, event("UserPromptSubmit", session, {{"prompt", "p"}})).out, "");

  ASSERT_EQ(kiv({"send", "--from", "carol", "alice", "short three"}).exit_code, 0);
  const std::string next = stop();
  EXPECT_NE(next.find("\nshort three\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("too long"), std::string::npos) << next;

  // kiv inbox takes them whole; a new long one is noted again.
  const Json inbox = Json::parse(kiv({"inbox", "alice", "--json"}).out);
  ASSERT_EQ(inbox["messages"].size(), 2u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["body"], long_body);
  ASSERT_EQ(kiv({"send", "--from", "dave", "alice", long_body}).exit_code, 0);
  EXPECT_EQ(count(stop(), "A message from dave (message "), 1u);
}

TEST_F(HookTest, ThePromptHookStartsADeadJoinAgain) {
  EXPECT_FALSE(start("5e55-12", "startup").empty());
  const std::string id = "My-Project-5e5512";
  const auto pid = joined(id);
  ASSERT_TRUE(pid);
  terminate_pid(*pid);
  ASSERT_TRUE(testing::eventually([&] { return !is_pid_alive(*pid) && let_go(perch(id)); }));
  const auto r = kiv({"hook", "prompt"}, event("UserPromptSubmit", "5e55-12", {{"prompt", "p"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(testing::eventually([&] {
    const auto now = testing::await_join_ready(perch(id), std::nullopt, [] { return true; });
    return now && *now != *pid;
  })) << r.err
      << testing::read_file_or_empty(home() / "logs" / ("join-" + id + ".log"));
}

TEST_F(HookTest, AnInputThatIsNoEventIsRefused) {
  for (const std::string input : {"", "[]", "{\"cwd\":\"/\"}", "{\"session_id\":\"a\\tb\"}"}) {
    const auto r = kiv({"hook", "prompt"}, input);
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_NE(r.err, "") << input;
  }
}

TEST_F(HookTest, JoinWatchingAProcessLeavesWhenItEnds) {
  testing::ChildProcess host;
  testing::BackgroundProcess join({kKiv, "join", "w", "--watch", std::to_string(host.pid())});
  ASSERT_TRUE(testing::await_join_ready(perch("w"), join)) << join.err();
  EXPECT_EQ(read_perch_parent_pid(perch("w")), host.pid());
  host.kill_and_reap();
  EXPECT_EQ(join.wait(10s), 0) << join.err();
  EXPECT_FALSE(fs::exists(perch("w") / "ready"));

  const auto refused = kiv({"join", "v", "--watch", std::to_string(testing::dead_pid())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("does not run"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace kiv
