// kiv ring end to end: real kiv processes against a temporary home, the target held by a real
// join and answered by `kiv send` from another process.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home.h"
#include "common/spool.h"
#include "kiv/ring.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::kKiv;

class RingTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};

  std::unique_ptr<testing::BackgroundProcess> join(const std::string& id) {
    auto process = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kKiv, "join", id, "--json"});
    EXPECT_TRUE(testing::await_join_ready(perch(id), *process)) << process->err();
    return process;
  }

  testing::CommandResult kiv(std::vector<std::string> args) {
    args.insert(args.begin(), kKiv);
    return testing::run_command(args);
  }

  // Whether a ring of `id` waits for an answer from `from` (its wait is recorded in its spool).
  bool rung(const std::string& id, const std::string& from) {
    const fs::path spool = perch(id) / "spool.db";
    return fs::exists(spool) &&
           testing::sql_rows(spool, "SELECT 1 FROM sqlite_master WHERE name = 'rings'").size() ==
               1 &&
           testing::sql_rows(spool, "SELECT 1 FROM rings WHERE from_id = '" + from + "'").size() ==
               1;
  }

  // Answers as `from` to `to` once `to`'s ring waits.
  std::thread answer_when_rung(const std::string& from, const std::string& to,
                               const std::string& body) {
    return std::thread([=, this] {
      EXPECT_TRUE(testing::eventually([&] { return rung(to, from); }));
      const auto sent = kiv({"send", "--from", from, to, body});
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
    });
  }

  std::vector<std::string> inbox_bodies(const std::string& id) {
    const auto r = kiv({"inbox", id, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> bodies;
    const Json json = Json::parse(r.out);
    for (const auto& m : json["messages"]) bodies.push_back(m["body"]);
    return bodies;
  }
};

// The answer comes back as the outcome, and only the answer: a message from a third perch that
// arrives during the wait stays for the inbox. A ringer without a perch gets one made.
TEST_F(RingTest, TheAnswerIsTakenAndEverythingElseStays) {
  auto bob = join("bob");
  std::thread carol([&] {
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(perch("alice") / "spool.db"); }));
    EXPECT_EQ(kiv({"send", "--from", "carol", "alice", "meanwhile"}).exit_code, 0);
  });
  auto answer = answer_when_rung("bob", "alice", "forty-two");
  const auto rung = kiv({"ring", "--from", "alice", "--json", "bob", "the", "question"});
  answer.join();
  carol.join();
  EXPECT_EQ(rung.exit_code, 0) << rung.err;
  EXPECT_EQ(rung.out,
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"forty-two\"}\n");
  EXPECT_NE(rung.err.find("made the perch alice"), std::string::npos) << rung.err;
  // bob got the question with whom to answer.
  const auto asked = Json::parse(kiv({"inbox", "bob", "--json"}).out)["messages"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["from"], "alice");
  EXPECT_EQ(asked[0]["body"], "the question");
  // The answer left alice's spool; carol's message waits there.
  EXPECT_EQ(inbox_bodies("alice"), std::vector<std::string>{"meanwhile"});
  EXPECT_TRUE(testing::sql_rows(perch("alice") / "spool.db", "SELECT id FROM rings").empty());
}

TEST_F(RingTest, OutcomesWithoutAnAnswer) {
  auto bob = join("bob");
  fs::create_directories(perch("away"));
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
  } cases[] = {
      {{"bob", "--timeout", "0.3", "hello"},
       4,
       "{\"target\":\"bob\",\"status\":\"no_reply\",\"reply\":null}\n"},
      {{"away", "hello"}, 0, "{\"target\":\"away\",\"status\":\"queued\",\"reply\":null}\n"},
      {{"nobody", "hello"}, 1, "{\"target\":\"nobody\",\"status\":\"no_perch\",\"reply\":null}\n"},
      {{"bob", " \t"}, 1, "{\"target\":\"bob\",\"status\":\"empty_message\",\"reply\":null}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ring", "--json", "--from", "alice"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    const auto r = kiv(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The unanswered ring's message reached bob; the queued one waits in away's spool.
  EXPECT_EQ(inbox_bodies("bob"), std::vector<std::string>{"hello"});
  EXPECT_EQ(inbox_bodies("away"), std::vector<std::string>{"hello"});
  // Usage: no sender, or ringing oneself.
  EXPECT_EQ(kiv({"ring", "bob", "hi"}).exit_code, 2);
  EXPECT_EQ(kiv({"ring", "--from", "bob", "bob", "hi"}).exit_code, 2);
  testing::ScopedEnv me("KIV", "bob");
  EXPECT_EQ(kiv({"ring", "bob", "hi"}).exit_code, 2);
}

// Send's checks come before the ringer's perch is made or a wait recorded: a message they refuse,
// or one that would go nowhere, leaves the ringer without a perch and the target without a spool.
TEST_F(RingTest, WhatTheChecksStopMakesNoPerchForTheRinger) {
  fs::create_directories(perch("bob"));
  const struct {
    const char* target;
    std::string body;
    std::string in_reply_to;
    std::optional<RingStatus> status;  // none: refused
  } cases[] = {
      {"bob", std::string("a\0b", 3), "", std::nullopt},
      {"bob", "hi", "not-a-message-id", std::nullopt},
      {"nobody", "hi", "", RingStatus::NoPerch},
      {"bob", " \t", "", RingStatus::EmptyMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    const auto run = ring_result(home(), {.target = c.target,
                                          .sender = "alice",
                                          .body = c.body,
                                          .in_reply_to = c.in_reply_to,
                                          .timeout = std::chrono::seconds(1)});
    if (c.status) {
      ASSERT_TRUE(run) << run.error().message;
      EXPECT_EQ(run->outcome.status, *c.status);
      EXPECT_FALSE(run->made_perch);
    } else {
      ASSERT_FALSE(run);
      EXPECT_FALSE(run.error().question_sent);
    }
    EXPECT_FALSE(fs::exists(perch("alice")));
    EXPECT_FALSE(fs::exists(perch("bob") / "spool.db"));
  }
}

// Two rings from one perch to two targets at once each get their own target's answer.
TEST_F(RingTest, ConcurrentRingsEachGetTheirOwnAnswer) {
  auto bob = join("bob");
  auto carol = join("carol");
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  auto from_bob = answer_when_rung("bob", "alice", "from bob");
  auto from_carol = answer_when_rung("carol", "alice", "from carol");
  testing::CommandResult to_bob, to_carol;
  std::thread ring_bob([&] { to_bob = kiv({"ring", "--from", "alice", "bob", "?"}); });
  std::thread ring_carol([&] { to_carol = kiv({"ring", "--from", "alice", "carol", "?"}); });
  ring_bob.join();
  ring_carol.join();
  from_bob.join();
  from_carol.join();
  EXPECT_EQ(to_bob.out, "from bob\n") << to_bob.err;
  EXPECT_EQ(to_carol.out, "from carol\n") << to_carol.err;
  EXPECT_TRUE(inbox_bodies("alice").empty());
}

// Two rings from one perch to the same target each take one of its answers, in the order they
// come; neither answer stays behind.
TEST_F(RingTest, TwoRingsToOneTargetEachTakeOneAnswer) {
  auto bob = join("bob");
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  const auto two_rung = [&] {
    const fs::path spool = perch("alice") / "spool.db";
    return testing::sql_rows(spool, "SELECT 1 FROM sqlite_master WHERE name = 'rings'").size() ==
               1 &&
           testing::sql_rows(spool, "SELECT id FROM rings WHERE from_id = 'bob'").size() == 2;
  };
  std::thread answers([&] {
    EXPECT_TRUE(testing::eventually(two_rung));
    EXPECT_EQ(kiv({"send", "--from", "bob", "alice", "one"}).exit_code, 0);
    EXPECT_EQ(kiv({"send", "--from", "bob", "alice", "two"}).exit_code, 0);
  });
  testing::CommandResult first, second;
  std::thread ring_first([&] { first = kiv({"ring", "--from", "alice", "bob", "?"}); });
  std::thread ring_second([&] { second = kiv({"ring", "--from", "alice", "bob", "?"}); });
  ring_first.join();
  ring_second.join();
  answers.join();
  std::set<std::string> got = {first.out, second.out};
  EXPECT_EQ(got, (std::set<std::string>{"one\n", "two\n"})) << first.err << second.err;
  EXPECT_TRUE(inbox_bodies("alice").empty());
}

// A ring killed while it waits loses nothing: the answer that comes later is the inbox's. Hostile
// answers (16 MiB, and a row another program wrote with bytes that are not UTF-8) come back whole,
// the second with U+FFFD.
TEST_F(RingTest, AKilledRingLosesNothingAndHostileAnswersComeBack) {
  auto bob = join("bob");
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  {
    testing::BackgroundProcess ring({kKiv, "ring", "--from", "alice", "bob", "?"});
    EXPECT_TRUE(testing::eventually([&] { return rung("alice", "bob"); }));
    ring.kill();
  }
  EXPECT_EQ(kiv({"send", "--from", "bob", "alice", "late answer"}).exit_code, 0);
  EXPECT_EQ(inbox_bodies("alice"), std::vector<std::string>{"late answer"});

  const std::string big(16 * 1024 * 1024, 'x');
  std::thread big_answer([&] {
    EXPECT_TRUE(testing::eventually([&] { return rung("alice", "bob"); }));
    EXPECT_EQ(testing::run_command({kKiv, "send", "--from", "bob", "alice"}, big).exit_code, 0);
  });
  const auto rung_big = kiv({"ring", "--from", "alice", "--json", "bob", "big?"});
  big_answer.join();
  ASSERT_EQ(rung_big.exit_code, 0) << rung_big.err;
  EXPECT_EQ(Json::parse(rung_big.out)["reply"], big);

  std::thread odd([&] {
    EXPECT_TRUE(testing::eventually([&] { return rung("alice", "bob"); }));
    testing::sql_exec(perch("alice") / "spool.db",
                      "INSERT INTO messages (from_id, body, created_at) "
                      "VALUES ('bob', CAST(X'6F6BFF21' AS TEXT), 0)");
  });
  const auto rung_odd = kiv({"ring", "--from", "alice", "--json", "bob", "odd?"});
  odd.join();
  EXPECT_EQ(rung_odd.out,
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"ok\xEF\xBF\xBD!\"}\n")
      << rung_odd.err;
}

// A ring cancelled from another thread while it waits ends at once as one that got no answer,
// its wait ended: the answer that comes later is the inbox's.
TEST_F(RingTest, ACancelledRingEndsItsWaitAndLeavesTheAnswer) {
  auto bob = join("bob");
  CancelSignal cancel;
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return rung("alice", "bob"); }));
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto run = ring_result(home(), {.target = "bob",
                                        .sender = "alice",
                                        .body = "?",
                                        .timeout = std::chrono::seconds(60),
                                        .control = {.cancel = &cancel}});
  canceller.join();
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(run->outcome.status, RingStatus::NoReply);
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->wait);
  EXPECT_TRUE(finish_ring(*run));
  EXPECT_FALSE(rung("alice", "bob"));
  EXPECT_EQ(kiv({"send", "--from", "bob", "alice", "late answer"}).exit_code, 0);
  EXPECT_EQ(inbox_bodies("alice"), std::vector<std::string>{"late answer"});
}

// Twenty rings at once from one perch to one responder, which takes every question and answers
// each by its message id, the last one first: every ring prints the answer to its own question.
TEST_F(RingTest, ManyRingsToOneTargetEachGetTheAnswerToTheirOwnQuestion) {
  constexpr int kRings = 20;
  auto bob = join("bob");
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  std::vector<testing::CommandResult> results(kRings);
  std::vector<std::thread> rings;
  for (int i = 0; i < kRings; ++i) {
    rings.emplace_back([&, i] {
      results[i] = kiv(
          {"ring", "--from", "alice", "--timeout", "60", "bob", "question " + std::to_string(i)});
    });
  }
  std::vector<Json> questions;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const Json taken = Json::parse(kiv({"inbox", "bob", "--json"}).out);
        for (const auto& m : taken["messages"]) questions.push_back(m);
        return questions.size() >= kRings;
      },
      60s));
  for (auto m = questions.rbegin(); m != questions.rend(); ++m) {
    const std::string body = (*m)["body"];
    const auto sent = kiv({"send", "--from", "bob", "--in-reply-to", m->value("message_id", ""),
                           "alice", "answer to " + body});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  for (auto& ring : rings) ring.join();
  int own = 0;
  for (int i = 0; i < kRings; ++i) {
    const bool is_own = results[i].out == "answer to question " + std::to_string(i) + "\n";
    EXPECT_TRUE(is_own) << i << ": " << results[i].out << results[i].err;
    own += is_own ? 1 : 0;
  }
  EXPECT_EQ(own, kRings);
  EXPECT_TRUE(inbox_bodies("alice").empty());
}

// An answer that comes after its ring has ended waits in the inbox, naming its question; the
// next ring to the same target does not take it for its own answer.
TEST_F(RingTest, ALateAnswerStaysInTheInboxAndIsNotTheNextRingsAnswer) {
  auto bob = join("bob");
  const auto first = kiv({"ring", "--from", "alice", "--timeout", "0.3", "bob", "first?"});
  ASSERT_EQ(first.exit_code, 4) << first.err;
  const auto asked = Json::parse(kiv({"inbox", "bob", "--json"}).out)["messages"];
  ASSERT_EQ(asked.size(), 1u);
  const std::string first_id = asked[0].value("message_id", "");
  EXPECT_NE(first.out.find(first_id), std::string::npos) << first.out;
  std::thread answers([&] {
    Json second;
    EXPECT_TRUE(testing::eventually([&] {
      const auto m = Json::parse(kiv({"inbox", "bob", "--json"}).out)["messages"];
      if (!m.empty()) second = m[0];
      return !m.empty();
    }));
    EXPECT_EQ(kiv({"send", "--from", "bob", "--in-reply-to", first_id, "alice", "late"}).exit_code,
              0);
    EXPECT_EQ(kiv({"send", "--from", "bob", "--in-reply-to", second.value("message_id", ""),
                   "alice", "on time"})
                  .exit_code,
              0);
  });
  const auto second = kiv({"ring", "--from", "alice", "--json", "--timeout", "60", "bob", "2nd?"});
  answers.join();
  EXPECT_EQ(second.out,
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"on time\"}\n")
      << second.err;
  const auto left = Json::parse(kiv({"inbox", "alice", "--json"}).out)["messages"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["body"], "late");
  EXPECT_EQ(left[0].value("in_reply_to", Json()), first_id);
}

// A ring holds its perch's spool while it waits; a stop that removes the perch meanwhile (one
// the ring made, without a record) does not strand it: the perch is made again, where the
// answer then lands, and the ring takes it there.
TEST_F(RingTest, ARingWhosePerchIsRemovedWhileItWaitsTakesTheAnswerAllTheSame) {
  auto bob = join("bob");
  testing::BackgroundProcess ring(
      {kKiv, "ring", "--from", "alice", "--timeout", "30", "bob", "q?"});
  ASSERT_TRUE(testing::eventually([&] { return rung("alice", "bob"); })) << ring.err();
  const auto stopped = kiv({"stop", "alice"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  std::thread answer = answer_when_rung("bob", "alice", "yes");
  EXPECT_EQ(ring.wait(std::chrono::seconds(60)), 0) << ring.err();
  answer.join();
  EXPECT_EQ(ring.out(), "yes\n");
}

// Once the question has gone, a ring that cannot go on says that it went, with a status that
// is not 1 (nothing stored), so that nobody sends it again: when it cannot take the answer, and
// when it cannot write the answer out, which then waits in the inbox.
TEST_F(RingTest, ARingThatFailsAfterItsQuestionWentSaysSo) {
  auto bob = join("bob");
  const auto asked = [&] {
    return fs::exists(perch("bob") / "spool.db") &&
           testing::sql_rows(perch("bob") / "spool.db",
                             "SELECT body FROM messages WHERE from_id = 'alice'")
                   .size() == 1;
  };
  {
    testing::BackgroundProcess ring(
        {kKiv, "ring", "--from", "alice", "--timeout", "30", "bob", "first?"});
    ASSERT_TRUE(testing::eventually([&] { return rung("alice", "bob") && asked(); }));
    // The ringer's spool kept locked by another writer while the ring looks (the marker makes
    // it look): the ring cannot take what landed.
    auto locker = open_database(perch("alice") / "spool.db");
    ASSERT_TRUE(locker);
    ASSERT_TRUE(exec(*locker, "BEGIN IMMEDIATE"));
    testing::write_file(perch("alice") / ".has-messages", "");
    EXPECT_EQ(ring.wait(std::chrono::seconds(60)), 3) << ring.err();
    ASSERT_TRUE(exec(*locker, "ROLLBACK"));
    EXPECT_EQ(ring.out(), "");
    EXPECT_EQ(ring.err().rfind("kiv: ring of bob failed: the question was sent to bob, but cannot "
                               "take the answer: ",
                               0),
              0u)
        << ring.err();
  }
  fs::remove(perch("alice") / "spool.db");

  std::thread answer = answer_when_rung("bob", "alice", "yes");
  testing::BackgroundProcess ring({kKiv, "ring", "--from", "alice", "bob", "second?"},
                                  testing::OutputTo::ClosedPipe);
  EXPECT_EQ(ring.wait(std::chrono::seconds(60)), 3) << ring.err();
  answer.join();
  EXPECT_EQ(ring.err(),
            "kiv: cannot write standard output; the question was sent to bob; its answer waits "
            "in the inbox\n");
  EXPECT_EQ(inbox_bodies("alice"), std::vector<std::string>{"yes"});
}

}  // namespace
}  // namespace kiv
