#include "common/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.h"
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
  auto waiting = waiting_messages("p", kivery);
  ASSERT_TRUE(waiting) << error_text(waiting.error());
  std::vector<std::string> bodies;
  for (const auto& m : *waiting) bodies.push_back(m.from_id + ":" + m.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"s:first", "s:second", "s:third", ":a blob as sender"}));
  EXPECT_GE((*waiting)[0].created_at, before);
  EXPECT_LE((*waiting)[0].created_at, std::stoull(now));
}

TEST_F(SpoolTest, OfManyClaimsOfOneRowExactlyOneSucceeds) {
  ASSERT_TRUE(enqueue_message("p", "s", "once", kivery));
  const std::int64_t id = waiting_messages("p", kivery)->at(0).id;
  constexpr int kClaimers = 8;
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    claimers.emplace_back([&] {
      auto claimed = claim_message("p", id, kivery);
      if (!claimed) ++failed;
      if (claimed && *claimed) ++won;
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(sql_rows(spool_file("p"), "SELECT delivered FROM messages"), (Rows{{"1"}}));
  EXPECT_TRUE(waiting_messages("p", kivery)->empty());
  EXPECT_EQ(claim_message("p", id + 1, kivery).value(), false);  // no such row
}

}  // namespace
}  // namespace kiv
