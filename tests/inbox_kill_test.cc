// Readers of a perch killed at any moment lose nothing: real `kiv inbox` processes ended hard at
// random moments while they take from a full spool, and takes and rings ended hard between each
// two of their transactions show again only what they had written out whole.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kKiv;

// The bodies in a reader's output, when it wrote its JSON whole; none when it was cut short.
std::optional<std::vector<std::string>> bodies_written(const std::string& out) {
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("messages")) return std::nullopt;
  std::vector<std::string> bodies;
  for (const auto& m : json["messages"]) bodies.push_back(m["body"].get<std::string>());
  return bodies;
}

class InboxKillTest : public testing::HomeTest {};

TEST_F(InboxKillTest, AReaderKilledAtAnyMomentLosesNothing) {
  constexpr int kRounds = 24;
  constexpr int kPerRound = 40;
  const fs::path kivery = kivery_dir();
  ASSERT_TRUE(open_spool("alice", kivery));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 120);
  std::map<std::string, int> shown;  // body -> how many outputs held it
  std::size_t written_by_killed = 0;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ";
    for (int i = 0; i < kPerRound; ++i) {
      // Appended, not "m" + string: GCC 12 at -O3 takes that for an overlapping copy.
      std::string body = "m";
      body += std::to_string(next++);
      shown.emplace(body, 0);
      insert += i > 0 ? ", ('bob', '" : "('bob', '";
      insert += body;
      insert += "', 0)";
    }
    testing::sql_exec(kivery / "alice" / "spool.db", insert.c_str());
    testing::BackgroundProcess reader({kKiv, "inbox", "alice", "--json"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    reader.kill();
    // A reader that wrote its output before the kill may have died before removing what it
    // took: those messages may come again, nothing else may.
    if (const auto bodies = bodies_written(reader.out())) {
      written_by_killed += bodies->size();
      for (const auto& body : *bodies) ++shown[body];
    }
  }
  const auto last = testing::run_command({kKiv, "inbox", "alice", "--json"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  const auto bodies = bodies_written(last.out);
  ASSERT_TRUE(bodies) << last.out;
  for (const auto& body : *bodies) ++shown[body];

  std::size_t lost = 0, duplicates = 0;
  for (const auto& [body, count] : shown) {
    lost += count == 0;
    duplicates += count > 1 ? count - 1 : 0;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_LE(duplicates, written_by_killed);
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kRounds * kPerRound));
  // Everything taken has left the spool.
  EXPECT_EQ(spool_capacity("alice", kivery)->message_count, 0u);
}

// The spool's write lock, held from outside until the connection goes: the next transaction of a
// reader waits for it, so that a kill meanwhile falls between that reader's transactions.
Database lock_spool(const fs::path& spool) {
  auto db = open_database(spool);
  EXPECT_TRUE(db);
  EXPECT_TRUE(exec(*db, "BEGIN IMMEDIATE"));
  return std::move(*db);
}

// Reads the process's output until `done` says it is whole; false when it ends short.
bool read_until(testing::BackgroundProcess& process, std::string& out,
                const std::function<bool(const std::string&)>& done) {
  while (!done(out)) {
    const std::string more = process.read_output(std::chrono::seconds(30));
    if (more.empty()) return false;
    out += more;
  }
  return true;
}

// Messages of 4 KB, far more than a pipe holds: a reader whose output is not read stops in its
// write, after its claim and before its removal.
void fill(const fs::path& spool, int count) {
  testing::sql_exec(spool, ("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < " +
                            std::to_string(count - 1) +
                            ") INSERT INTO messages (from_id, body, created_at) SELECT 'bob', "
                            "printf('%04d', i) || replace(hex(zeroblob(2046)), '0', 'y'), 0 FROM n")
                               .c_str());
}

// A take killed between its transactions: before its claim, between its claim and its output,
// between its output and its removal, and after it. Whatever it claimed waits again for the next
// reader; it shows again only what the killed reader wrote out whole, which is the one place
// where at least once means twice.
TEST_F(InboxKillTest, ATakeKilledBetweenItsTransactionsShowsAgainOnlyWhatItWroteOut) {
  constexpr int kCount = 64;  // 256 KB
  const fs::path spool = kivery_dir() / "alice" / "spool.db";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  enum class Kill { BeforeClaim, BeforeOutput, BeforeRemoval, AfterAll };
  const auto document_closed = [](const std::string& out) { return out.ends_with("]}\n"); };
  for (const Kill kill :
       {Kill::BeforeClaim, Kill::BeforeOutput, Kill::BeforeRemoval, Kill::AfterAll}) {
    SCOPED_TRACE(static_cast<int>(kill));
    fill(spool, kCount);
    std::optional<Database> lock;
    if (kill == Kill::BeforeClaim) lock = lock_spool(spool);
    testing::BackgroundProcess reader({kKiv, "inbox", "alice", "--json"}, testing::OutputTo::Pipe);
    std::string out;
    if (kill == Kill::BeforeOutput || kill == Kill::BeforeRemoval) {
      // Output has begun: the claim is in, and the reader waits for the pipe to be read.
      ASSERT_TRUE(read_until(reader, out, [](const std::string& o) { return !o.empty(); }));
    }
    if (kill == Kill::BeforeRemoval) {
      lock = lock_spool(spool);
      ASSERT_TRUE(read_until(reader, out, document_closed));
    }
    if (kill == Kill::AfterAll) {
      ASSERT_TRUE(read_until(reader, out, document_closed));
      ASSERT_EQ(reader.wait(std::chrono::seconds(30)), 0) << reader.err();
    }
    reader.kill();
    lock.reset();
    const auto shown = bodies_written(out);
    const auto next = testing::run_command({kKiv, "inbox", "alice", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const auto again = bodies_written(next.out);
    ASSERT_TRUE(again);
    const std::size_t killed_wrote = shown ? shown->size() : 0;
    // Nothing lost: together the two readers showed every message; twice only where written.
    EXPECT_EQ(killed_wrote + again->size() - (killed_wrote > 0 && !again->empty() ? kCount : 0),
              static_cast<std::size_t>(kCount));
    EXPECT_EQ(killed_wrote, kill == Kill::BeforeRemoval || kill == Kill::AfterAll ? kCount : 0u);
    EXPECT_EQ(again->size(), kill == Kill::AfterAll ? 0u : static_cast<std::size_t>(kCount));
    EXPECT_EQ(spool_capacity("alice", kivery_dir())->message_count, 0u);
  }
}

// A ring killed between its transactions: before its wait is recorded (its question never
// goes), with its question sent and before it claims the answer, with the answer claimed and
// before it is written out, and with the answer written out before its removal. The answer is
// then the inbox's, and shown by both only in the last case.
TEST_F(InboxKillTest, ARingKilledBetweenItsTransactionsLeavesItsAnswerToTheInbox) {
  testing::BackgroundProcess bob({kKiv, "join", "bob", "--json"});
  ASSERT_TRUE(testing::await_join_ready(kivery_dir() / "bob", bob)) << bob.err();
  const fs::path spool = kivery_dir() / "alice" / "spool.db";
  ASSERT_TRUE(open_spool("alice", kivery_dir()));
  const auto rung = [&] {
    return testing::sql_rows(spool, "SELECT 1 FROM sqlite_master WHERE name = 'rings'").size() ==
               1 &&
           !testing::sql_rows(spool, "SELECT 1 FROM rings").empty();
  };
  // The answer, far longer than a pipe holds, put in the ringer's spool as a send would.
  const std::string answer = "answer" + std::string(200000, 'z');
  const auto answer_it = [&] {
    testing::sql_exec(spool, ("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', '" +
                              answer + "', 0)")
                                 .c_str());
    testing::write_file(kivery_dir() / "alice" / ".has-messages", "");
  };
  enum class Kill { BeforeWait, BeforeClaim, BeforeOutput, BeforeRemoval };
  int questions = 0;
  const auto questions_at_bob = [&] {
    return testing::sql_rows(kivery_dir() / "bob" / "spool.db",
                             "SELECT COUNT(*) FROM messages WHERE from_id = 'alice'");
  };
  const auto asked = [&] {
    return questions_at_bob() == std::vector<std::vector<std::string>>{{std::to_string(questions)}};
  };
  for (const Kill kill :
       {Kill::BeforeWait, Kill::BeforeClaim, Kill::BeforeOutput, Kill::BeforeRemoval}) {
    SCOPED_TRACE(static_cast<int>(kill));
    std::optional<Database> lock;
    if (kill == Kill::BeforeWait) lock = lock_spool(spool);
    testing::BackgroundProcess ring(
        {kKiv, "ring", "--from", "alice", "--timeout", "60", "bob", "question"},
        testing::OutputTo::Pipe);
    std::string out;
    if (kill != Kill::BeforeWait) {
      ASSERT_TRUE(testing::eventually(rung)) << ring.err();
      ++questions;
      // The question goes just after its wait is recorded; then the ring waits for the answer.
      ASSERT_TRUE(testing::eventually(asked)) << ring.err();
    }
    if (kill == Kill::BeforeOutput || kill == Kill::BeforeRemoval) {
      answer_it();
      // Output has begun: the answer is claimed, and the ring waits for the pipe to be read.
      ASSERT_TRUE(read_until(ring, out, [](const std::string& o) { return !o.empty(); }));
    }
    if (kill == Kill::BeforeRemoval) {
      lock = lock_spool(spool);
      ASSERT_TRUE(
          read_until(ring, out, [&](const std::string& o) { return o.size() > answer.size(); }));
      EXPECT_EQ(out, answer + "\n");
    }
    ring.kill();
    lock.reset();
    if (kill == Kill::BeforeClaim) answer_it();
    const auto left = testing::run_command({kKiv, "inbox", "alice", "--json"});
    ASSERT_EQ(left.exit_code, 0) << left.err;
    const auto shown = bodies_written(left.out);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, kill == Kill::BeforeWait ? std::vector<std::string>{}
                                               : std::vector<std::string>{answer});
    // No question went but those the rings sent, each once.
    EXPECT_EQ(questions_at_bob(),
              (std::vector<std::vector<std::string>>{{std::to_string(questions)}}));
  }
  EXPECT_EQ(questions, 3);
}

}  // namespace
}  // namespace kiv
