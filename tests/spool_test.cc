#include "common/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/process.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::sql_exec;
using testing::sql_rows;
using Rows = std::vector<std::vector<std::string>>;

class SpoolTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
  fs::path spool_file(const std::string& id) const { return kivery / id / "spool.db"; }
};

TEST_F(SpoolTest, EnqueueIntoMissingPerchCreatesDirectorySpoolAndMarker) {
  const auto before = unix_now_secs();
  ASSERT_TRUE(enqueue_message("p1", "sender", "h\xC3\xA9llo", kivery));
  const auto after = unix_now_secs();

  EXPECT_TRUE(fs::is_directory(kivery / "p1"));
  EXPECT_TRUE(fs::is_regular_file(kivery / "p1" / ".has-messages"));
  EXPECT_EQ(fs::file_size(kivery / "p1" / ".has-messages"), 0u);

  const auto rows = sql_rows(spool_file("p1"),
                             "SELECT from_id, body, ttl_seconds, delivered, deferred, created_at "
                             "FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "sender");
  EXPECT_EQ(rows[0][1], "h\xC3\xA9llo");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[0][3], "0");
  EXPECT_EQ(rows[0][4], "0");
  const auto created = std::stoull(rows[0][5]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  auto pending = pending_count("p1", kivery);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);
  auto capacity = spool_capacity("p1", kivery);
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->message_count, 1u);
  EXPECT_EQ(capacity->total_body_length, 5u);  // characters, not the 6 bytes
}

TEST_F(SpoolTest, FreshSpoolHasSchemaWalAndNothingPending) {
  auto pending = pending_count("p1", kivery);
  ASSERT_TRUE(pending) << error_text(pending.error());
  EXPECT_EQ(*pending, 0u);
  auto capacity = spool_capacity("p1", kivery);
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->message_count, 0u);
  EXPECT_EQ(capacity->total_body_length, 0u);
  EXPECT_FALSE(fs::exists(kivery / "p1" / ".has-messages"));

  // The perch sessions create the same table; the text must match theirs exactly.
  const auto schema =
      sql_rows(spool_file("p1"), "SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema[0][0],
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  EXPECT_EQ(sql_rows(spool_file("p1"), "PRAGMA journal_mode")[0][0], "wal");
}

// Which rows count as pending: (age in seconds, ttl, delivered) -> counted.
TEST_F(SpoolTest, PendingCountsUndeliveredUnexpiredRows) {
  struct Case {
    const char* name;
    long age;
    long ttl;
    int delivered;
    bool pending;
  };
  const Case cases[] = {
      {"no ttl, old", 100000, 0, 0, true},
      {"negative ttl never expires", 100000, -5, 0, true},
      {"expires exactly now", 60, 60, 0, true},
      {"expired a second ago", 61, 60, 0, false},
      {"delivered", 0, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p-" + std::to_string(&c - cases);
    ASSERT_TRUE(pending_count(id, kivery));  // creates the spool
    // The clock may tick between this insert and the count: an exact boundary of 60 seconds
    // is retried once with a fresh row, so a tick cannot flip the expected answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      sql_exec(spool_file(id), "DELETE FROM messages");
      const auto now = static_cast<long>(unix_now_secs());
      const std::string insert =
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
          "('s', 'b', " +
          std::to_string(now - c.age) + ", " + std::to_string(c.ttl) + ", " +
          std::to_string(c.delivered) + ")";
      sql_exec(spool_file(id), insert.c_str());
      auto pending = pending_count(id, kivery);
      ASSERT_TRUE(pending);
      if (static_cast<long>(unix_now_secs()) != now) continue;
      EXPECT_EQ(*pending, c.pending ? 1u : 0u);
      break;
    }
    auto capacity = spool_capacity(id, kivery);
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->message_count, 1u);  // every row counts toward capacity
  }
}

TEST_F(SpoolTest, OpenMigratesTheOldTableAndKeepsItsRows) {
  fs::create_directories(kivery / "old");
  sql_exec(spool_file("old"),
           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
           "DEFAULT 0);"
           "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), "
           "('b', 'two', 2);");

  for (int round = 0; round < 2; ++round) {  // a second open changes nothing
    SCOPED_TRACE(round);
    auto pending = pending_count("old", kivery);
    ASSERT_TRUE(pending) << error_text(pending.error());
    EXPECT_EQ(*pending, 2u);
    const auto rows =
        sql_rows(spool_file("old"), "SELECT id, body, delivered, deferred FROM messages");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", "one", "0", "0"},
                                                           {"2", "two", "0", "0"}}));
    EXPECT_EQ(sql_rows(spool_file("old"), "SELECT COUNT(*) FROM pragma_table_info('messages')"),
              (std::vector<std::vector<std::string>>{{"7"}}));
  }
  ASSERT_TRUE(enqueue_message("old", "c", "three", kivery));
  EXPECT_EQ(sql_rows(spool_file("old"),
                     "SELECT id, delivered, deferred FROM messages WHERE "
                     "body = 'three'"),
            (std::vector<std::vector<std::string>>{{"3", "0", "0"}}));
}

TEST_F(SpoolTest, IdsThatNameNoPerchAreRefusedWithoutCreatingAnything) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b", "../escape"}) {
    SCOPED_TRACE(id);
    auto r = enqueue_message(id, "s", "body", kivery);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_FALSE(pending_count(id, kivery));
    EXPECT_FALSE(spool_capacity(id, kivery));
  }
  EXPECT_TRUE(fs::is_empty(kivery));
  EXPECT_FALSE(fs::exists(kivery.parent_path() / "escape"));
}

TEST_F(SpoolTest, StorageFailuresAreReturnedAndLeaveNoMarker) {
  // A perch directory that cannot be made (its kivery lies under a file): the file-system error.
  testing::write_file(outside() / "plain-file", "x");
  const fs::path impossible = outside() / "plain-file" / "kivery";
  auto uncreatable = enqueue_message("p", "s", "body", impossible);
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().code, 0);
  EXPECT_NE(error_text(uncreatable.error()).find("cannot create perch directory"),
            std::string::npos);

  // A file where the perch directory should be: SQLite cannot open the spool inside it.
  testing::write_file(kivery / "blocked", "x");
  auto blocked = enqueue_message("blocked", "s", "body", kivery);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code & 0xff, 14);  // SQLITE_CANTOPEN
  EXPECT_EQ(testing::read_file_or_empty(kivery / "blocked"), "x");

  // A spool that is not a database: SQLite's own error comes back.
  testing::write_file(spool_file("junk"), std::string(4096, 'j'));
  auto junk = enqueue_message("junk", "s", "body", kivery);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().code, 26);  // SQLITE_NOTADB
  EXPECT_NE(error_text(junk.error()).find("file is not a database"), std::string::npos);
  EXPECT_FALSE(fs::exists(kivery / "junk" / ".has-messages"));
  EXPECT_FALSE(pending_count("junk", kivery));
}

TEST_F(SpoolTest, WaitingMessagesAreTheUndeliveredUnexpiredRowsOldestFirst) {
  const auto before = unix_now_secs();
  for (const char* body : {"first", "second", "third"}) {
    ASSERT_TRUE(enqueue_message("p", "s", body, kivery));
  }
  const auto now = std::to_string(unix_now_secs());
  sql_exec(spool_file("p"),
           ("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
            "('s', 'expired', " +
            now + " - 61, 60, 0), ('s', 'taken', " + now +
            ", 0, 1), "
            "(x'37', 'a blob as sender', " +
            now + ", 0, 0)")
               .c_str());
  auto waiting = messages_after(kivery / "p", 0);
  ASSERT_TRUE(waiting) << error_text(waiting.error());
  std::vector<std::string> bodies;
  for (const auto& m : *waiting) bodies.push_back(m.from_id + ":" + m.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"s:first", "s:second", "s:third", ":a blob as sender"}));
  EXPECT_GE((*waiting)[0].created_at, before);
  EXPECT_LE((*waiting)[0].created_at, std::stoull(now));
  EXPECT_FALSE((*waiting)[0].via_tcp);
  EXPECT_FALSE((*waiting)[0].received_at);
  auto after_second = messages_after(kivery / "p", (*waiting)[1].id);
  ASSERT_TRUE(after_second);
  EXPECT_EQ(after_second->size(), 2u);
}

TEST_F(SpoolTest, ArrivalsAreStoredTogetherWithTheirTimeAndMarkTheSpool) {
  const fs::path perch = kivery / "p";
  ASSERT_TRUE(enqueue_message("p", "q", "queued", kivery));
  fs::remove(perch / ".has-messages");
  auto spool = open_receiving_spool(perch);
  ASSERT_TRUE(spool);
  ASSERT_TRUE(store_arrived(
      *spool, perch,
      {{"a", "one", "2026-05-01T12:00:00.123Z"}, {"", "two", "2026-05-01T12:00:00.456Z"}}));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  auto rows = messages_after(perch, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE((*rows)[0].via_tcp);
  EXPECT_EQ((*rows)[1].from_id, "a");
  EXPECT_EQ((*rows)[1].body, "one");
  EXPECT_TRUE((*rows)[1].via_tcp);
  EXPECT_EQ((*rows)[1].received_at, "2026-05-01T12:00:00.123Z");
  EXPECT_EQ((*rows)[2].received_at, "2026-05-01T12:00:00.456Z");
  // The rows are plain waiting rows for everything else that reads the spool.
  EXPECT_EQ(pending_count("p", kivery).value(), 3u);
  EXPECT_EQ(sql_rows(spool_file("p"),
                     "SELECT ttl_seconds, delivered, deferred FROM messages WHERE id > 1"),
            (Rows{{"0", "0", "0"}, {"0", "0", "0"}}));
}

// A storing spool keeps its statements from batch to batch: a batch that fails in the middle
// (here a row that a trigger refuses, the second of its batch) stores none of its rows and
// leaves the statements it stopped in ready for the next batch, which another connection's
// change to the schema meanwhile does not stop either.
TEST_F(SpoolTest, AStoringSpoolStoresAgainAfterABatchThatFailed) {
  const fs::path perch = kivery / "p";
  auto spool = open_storing_spool(perch);
  ASSERT_TRUE(spool);
  const std::string at = "2026-05-01T12:00:00.123Z";
  ASSERT_TRUE(store_arrived(*spool, perch, {{"a", "one", at, {new_message_id(), ""}}}));
  sql_exec(spool_file("p"),
           "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto failed = store_arrived(*spool, perch, {{"b", "two", at}, {"c", "bad", at}});
  ASSERT_FALSE(failed);
  EXPECT_NE(error_text(failed.error()).find("refused"), std::string::npos);
  const std::string id = new_message_id();
  ASSERT_TRUE(store_arrived(*spool, perch, {{"d", "three", at, {id, ""}}}));
  ASSERT_TRUE(store_arrived(*spool, perch, {{"e", "four", at}}));
  EXPECT_EQ(sql_rows(spool_file("p"),
                     "SELECT m.from_id, m.body, a.received_at FROM messages m "
                     "JOIN arrivals a ON a.message_id = m.id ORDER BY m.id"),
            (Rows{{"a", "one", at}, {"d", "three", at}, {"e", "four", at}}));
  EXPECT_EQ(sql_rows(spool_file("p"),
                     "SELECT m.body FROM messages m JOIN message_refs r ON r.row_id = m.id "
                     "WHERE r.message_id = '" +
                         id + "'"),
            (Rows{{"three"}}));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

// A batch stored while the marker is there changes the marker's time, and only that: the file
// stays the one it was (a link to it sees the new time), so no file is made or renamed.
TEST_F(SpoolTest, AStoredBatchSetsTheTimeOfAMarkerThatIsThere) {
  const fs::path perch = kivery / "p";
  const fs::path marker = perch / ".has-messages";
  const fs::path link = perch / "marker-link";
  auto spool = open_receiving_spool(perch);
  ASSERT_TRUE(spool);
  testing::write_file(marker, "");
  fs::create_hard_link(marker, link);
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(marker, before);
  ASSERT_TRUE(store_arrived(*spool, perch, {{"a", "one", "2026-05-01T12:00:00.123Z"}}));
  EXPECT_GT(fs::last_write_time(marker), before);
  EXPECT_EQ(fs::last_write_time(link), fs::last_write_time(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST_F(SpoolTest, EachRowIsClaimedOnceAndTakenRowsLeaveTheSpool) {
  const fs::path perch = kivery / "p";
  constexpr int kRows = 20;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(enqueue_message("p", "s", std::to_string(i), kivery));
  }
  constexpr int kClaimers = 8;
  std::atomic<int> failed{0};
  std::vector<std::int64_t> got[kClaimers];
  std::vector<std::thread> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    claimers.emplace_back([&, i] {
      auto claimed = claim_waiting(perch);
      if (!claimed) return void(++failed);
      for (const auto& m : *claimed) got[i].push_back(m.id);
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(failed, 0);
  std::vector<std::int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Claimed by this running process: nobody else gets them, but they still wait.
  EXPECT_TRUE(claim_waiting(perch)->empty());
  EXPECT_EQ(pending_count("p", kivery).value(), static_cast<std::uint64_t>(kRows));

  ASSERT_TRUE(remove_taken(perch, all));
  EXPECT_EQ(spool_capacity("p", kivery)->message_count, 0u);
  EXPECT_EQ(sql_rows(spool_file("p"), "SELECT COUNT(*) FROM claims"), (Rows{{"0"}}));
}

// A claim holds only while its process runs as the claimer it names: a claim of a process that
// is gone, or of an earlier run of a pid that another process has now, is taken over.
TEST_F(SpoolTest, ClaimsOfProcessesThatAreGoneDoNotHold) {
  const fs::path perch = kivery / "p";
  testing::ChildProcess child;
  const auto child_identity = process_identity(child.pid());
  ASSERT_TRUE(child_identity);
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(child.pid());
  const struct {
    const char* name;
    std::string pid;
    std::string identity;
    bool holds;
  } cases[] = {
      {"a process that is gone", dead, "x", false},
      {"an earlier run of a pid another process has now", live, "another run", false},
      {"a running claimer", live, *child_identity, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(enqueue_message("p", "s", c.name, kivery));
    ASSERT_TRUE(claim_waiting(perch));  // makes the claims table
    sql_exec(spool_file("p"), ("DELETE FROM claims; INSERT INTO claims VALUES ((SELECT MAX(id) "
                               "FROM messages), " +
                               c.pid + ", '" + c.identity + "')")
                                  .c_str());
    auto claimed = claim_waiting(perch);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->size(), c.holds ? 0u : 1u);
    sql_exec(spool_file("p"), "DELETE FROM messages; DELETE FROM claims");
  }
}

// A removal deletes the rows it names, with their arrivals, claims and ids, and nothing of the
// rows around them, whether its ids run without a gap, skip rows, come out of order or twice,
// name rows that are no longer there, or hold every row there is. Giving back claims releases only
// the rows named, and only this process's claims of them.
TEST_F(SpoolTest, RemovalAndReleaseTouchTheNamedRowsOnly) {
  using Ids = std::vector<std::int64_t>;
  const struct {
    const char* name;
    Ids ids;
    Ids left;
  } cases[] = {
      {"a run", {3, 4, 5}, {1, 2, 6, 7, 8}},
      {"a run from the first row", {1, 2}, {3, 4, 5, 6, 7, 8}},
      {"rows with gaps", {2, 4, 6}, {1, 3, 5, 7, 8}},
      {"the ends only", {1, 8}, {2, 3, 4, 5, 6, 7}},
      {"out of order and twice", {5, 3, 4, 4}, {1, 2, 6, 7, 8}},
      {"past the last row", {7, 8, 9, 10}, {1, 2, 3, 4, 5, 6}},
      {"one row", {6}, {1, 2, 3, 4, 5, 7, 8}},
      {"none", {}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"every row", {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"every row and more", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"all but the last", {1, 2, 3, 4, 5, 6, 7}, {8}},
  };
  const auto ids_of = [&](const fs::path& file, const char* sql) {
    Ids ids;
    for (const auto& row : sql_rows(file, sql)) ids.push_back(std::stoll(row.at(0)));
    return ids;
  };
  const auto has = [](const Ids& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "p";
    id += std::to_string(n++);
    const fs::path perch = kivery / id;
    auto spool = open_receiving_spool(perch);
    ASSERT_TRUE(spool);
    std::vector<ArrivedMessage> arrived;
    for (int i = 1; i <= 8; ++i) {
      arrived.push_back(
          {"s", std::to_string(i), "2026-05-01T12:00:00.000Z", {new_message_id(), ""}});
    }
    ASSERT_TRUE(store_arrived(*spool, perch, arrived));
    ASSERT_EQ(claim_waiting(perch)->size(), 8u);

    ASSERT_TRUE(remove_taken(perch, c.ids));
    const fs::path file = spool_file(id);
    EXPECT_EQ(ids_of(file, "SELECT id FROM messages ORDER BY id"), c.left);
    EXPECT_EQ(ids_of(file, "SELECT message_id FROM arrivals ORDER BY 1"), c.left);
    EXPECT_EQ(ids_of(file, "SELECT message_id FROM claims ORDER BY 1"), c.left);
    EXPECT_EQ(ids_of(file, "SELECT row_id FROM message_refs ORDER BY 1"), c.left);

    // Of the rows left, the named ones are given back; another process's claim stays.
    sql_exec(file, "UPDATE claims SET pid = 1, identity = 'another' WHERE message_id = 7");
    ASSERT_TRUE(release_claims(perch, c.ids));
    Ids claimed;
    for (const std::int64_t row : c.left) {
      if (row == 7 || !has(c.ids, row)) claimed.push_back(row);
    }
    EXPECT_EQ(ids_of(file, "SELECT message_id FROM claims ORDER BY 1"), claimed);
  }
}

// Rows that readers marked delivered before claims existed leave with the next taking.
TEST_F(SpoolTest, DeliveredRowsLeaveWithTheNextTaking) {
  ASSERT_TRUE(enqueue_message("p", "s", "old", kivery));
  sql_exec(spool_file("p"), "UPDATE messages SET delivered = 1");
  ASSERT_TRUE(enqueue_message("p", "s", "new", kivery));
  auto claimed = claim_waiting(kivery / "p");
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(remove_taken(kivery / "p", {claimed->at(0).id}));
  EXPECT_EQ(spool_capacity("p", kivery)->message_count, 0u);
}

// While a process waits for an answer from a perch, other readers leave that perch's later rows
// to it; everything else, and what came before the wait, they take. A wait whose process is gone
// holds nothing.
TEST_F(SpoolTest, AnAnswerWaitHoldsOnlyLaterRowsFromItsPerchAndOnlyWhileItRuns) {
  const fs::path perch = kivery / "p";
  ASSERT_TRUE(enqueue_message("p", "bob", "before", kivery));
  const auto wait = begin_answer_wait(perch, "bob", new_message_id());
  ASSERT_TRUE(wait);
  for (const char* from : {"bob", "carol"})
    ASSERT_TRUE(enqueue_message("p", from, "after", kivery));
  auto taken = claim_waiting(perch);
  ASSERT_TRUE(taken);
  std::vector<std::string> got;
  for (const auto& m : *taken) got.push_back(m.from_id + ":" + m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"bob:before", "carol:after"}));
  const auto answer = claim_answer(perch, *wait, "bob");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->body, "after");
  EXPECT_FALSE(*claim_answer(perch, *wait, "bob"));  // taken once

  // The same wait under a process that is gone: later rows from bob are for everyone again.
  ASSERT_TRUE(enqueue_message("p", "bob", "later", kivery));
  sql_exec(spool_file("p"),
           ("UPDATE rings SET pid = " + std::to_string(testing::dead_pid())).c_str());
  taken = claim_waiting(perch);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->at(0).body, "later");
  EXPECT_EQ(sql_rows(spool_file("p"), "SELECT COUNT(*) FROM rings"), (Rows{{"0"}}));
}

// A wait takes the first later row from its perch that answers its question or names none; a
// row that answers another question is never its answer, and other readers take it at once.
TEST_F(SpoolTest, AnAnswerWaitTakesOnlyAnswersToItsQuestionOrToNone) {
  const fs::path perch = kivery / "p";
  const std::string question = new_message_id(), other = new_message_id();
  const auto wait = begin_answer_wait(perch, "bob", question);
  ASSERT_TRUE(wait);
  const struct {
    const char* body;
    std::string in_reply_to;
  } rows[] = {{"to another", other}, {"to mine", question}, {"to none", ""}};
  for (const auto& row : rows) {
    ASSERT_TRUE(enqueue_message("p", "bob", row.body, {new_message_id(), row.in_reply_to}, kivery));
  }
  auto taken = claim_waiting(perch);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->at(0).body, "to another");
  EXPECT_EQ(taken->at(0).refs.in_reply_to, other);
  for (const char* expected : {"to mine", "to none"}) {
    const auto answer = claim_answer(perch, *wait, "bob");
    ASSERT_TRUE(answer && *answer) << expected;
    EXPECT_EQ((*answer)->body, expected);
  }
  EXPECT_FALSE(*claim_answer(perch, *wait, "bob"));
}

// Ids survive the spool: those a sender gave, and those a reader gave to a row that came
// without (an older sender's), which every later reader then shows alike.
TEST_F(SpoolTest, RowsKeepTheirIdsAndARowWithoutGetsOneThatStays) {
  const fs::path perch = kivery / "p";
  const MessageRefs refs{new_message_id(), new_message_id()};
  ASSERT_TRUE(enqueue_message("p", "bob", "with ids", refs, kivery));
  ASSERT_TRUE(enqueue_message("p", "bob", "without", kivery));
  const auto first = messages_after(perch, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).refs.message_id, refs.message_id);
  EXPECT_EQ(first->at(0).refs.in_reply_to, refs.in_reply_to);
  const std::string given = first->at(1).refs.message_id;
  EXPECT_TRUE(is_message_id(given)) << given;
  EXPECT_EQ(first->at(1).refs.in_reply_to, "");
  const auto claimed = claim_waiting(perch);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ(claimed->at(1).refs.message_id, given);
  // Taken rows leave no ids behind.
  ASSERT_TRUE(remove_taken(perch, {claimed->at(0).id, claimed->at(1).id}));
  EXPECT_EQ(sql_rows(spool_file("p"), "SELECT COUNT(*) FROM message_refs"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kiv
