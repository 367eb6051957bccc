#include "kiv/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_signal.h"
#include "common/home.h"
#include "common/inbox_files.h"
#include "common/process.h"
#include "common/spool.h"
#include "inbox_writer.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::store_message;
using Rows = std::vector<std::vector<std::string>>;
using testing::sql_rows;

class InboxTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  fs::path make_perch(const std::string& id) {
    fs::create_directories(kivery / id / "inbox");
    return kivery / id;
  }
  void store(const std::string& id, const std::string& body, const std::string& received_at) {
    ASSERT_TRUE(store_message(kivery / id / "inbox", {"f", body, received_at, Via::Tcp}));
  }
  std::vector<std::string> inbox_names(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kivery / id / "inbox")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

std::vector<std::string> bodies(const InboxOutcome& outcome) {
  std::vector<std::string> found;
  for (const auto& m : outcome.messages) found.push_back(m.body);
  return found;
}

TEST_F(InboxTest, OldestFirstAcrossFilesAndSpoolAndPeekChangesNothing) {
  make_perch("p");
  store("p", "late file", "2999-01-01T00:00:00.000Z");
  store("p", "early file", "2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(enqueue_message("p", "s", "spooled", kivery));
  const std::vector<std::string> expected = {"early file", "spooled", "late file"};

  auto peeked = inbox_result(home(), {.id = "p", .peek = true});
  ASSERT_TRUE(peeked);
  EXPECT_EQ(bodies(*peeked), expected);
  EXPECT_EQ(peeked->messages[1].via, Via::Spool);
  EXPECT_EQ(peeked->messages[1].from, "s");
  EXPECT_TRUE(peeked->taken_files.empty());
  EXPECT_EQ(inbox_names("p").size(), 2u);
  EXPECT_EQ(sql_rows(kivery / "p" / "spool.db", "SELECT delivered FROM messages"), (Rows{{"0"}}));

  auto taken = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), expected);
  EXPECT_EQ(taken->taken_files.size(), 2u);
  ASSERT_TRUE(finish_inbox(*taken));
  EXPECT_TRUE(inbox_names("p").empty());
  // Taken rows leave the spool, so they no longer count against its size.
  EXPECT_EQ(sql_rows(kivery / "p" / "spool.db", "SELECT id FROM messages"), (Rows{}));
  EXPECT_TRUE(inbox_result(home(), {.id = "p"})->messages.empty());
  const std::string json = to_json(*taken);
  EXPECT_EQ(json.rfind("{\"id\":\"p\",\"messages\":[{\"from\":\"f\",\"body\":\"early file\",", 0),
            0u)
      << json;
}

TEST_F(InboxTest, APerchWithoutSpoolGetsNoneMadeAndMissingPerchesFail) {
  make_perch("q");
  for (bool peek : {true, false}) {
    auto r = inbox_result(home(), {.id = "q", .peek = peek});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->messages.empty());
  }
  EXPECT_FALSE(fs::exists(kivery / "q" / "spool.db"));
  EXPECT_EQ(to_json(*inbox_result(home(), {.id = "q"})), "{\"id\":\"q\",\"messages\":[]}");

  EXPECT_EQ(inbox_result(home(), {.id = "nobody"}).error(), InboxFailure::NoPerch);
  for (const char* id : {"", ".", "..", "a/b", "a:b", "a\\b"}) {
    EXPECT_EQ(inbox_result(home(), {.id = id}).error(), InboxFailure::NotAPerchId) << id;
  }
}

TEST_F(InboxTest, TwoReadersAtOnceNeverGetTheSameMessage) {
  make_perch("p");
  constexpr int kEach = 40;
  std::set<std::string> all;
  for (int i = 0; i < kEach; ++i) {
    store("p", "file " + std::to_string(i), "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(enqueue_message("p", "s", "row " + std::to_string(i), kivery));
    all.insert("file " + std::to_string(i));
    all.insert("row " + std::to_string(i));
  }
  std::vector<std::string> got[2];
  std::thread readers[2];
  for (int r = 0; r < 2; ++r) {
    readers[r] = std::thread([&, r] {
      auto outcome = inbox_result(home(), {.id = "p"});
      if (!outcome) return;
      got[r] = bodies(*outcome);
      EXPECT_TRUE(finish_inbox(*outcome));
    });
  }
  for (auto& t : readers) t.join();
  std::multiset<std::string> together(got[0].begin(), got[0].end());
  together.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(together.size(), all.size());  // nobody got a message twice ...
  EXPECT_EQ(std::set<std::string>(together.begin(), together.end()), all);  // ... or missed one
}

TEST_F(InboxTest, WaitEndsWhenAMessageArrivesOrTheTimeIsUp) {
  make_perch("p");
  auto start = std::chrono::steady_clock::now();
  auto none = inbox_result(home(), {.id = "p", .wait = std::chrono::milliseconds(300)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  std::thread sender([&] {
    // Lands while the wait runs, as a rule; one that lands before it began is taken at once,
    // which the checks below take as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)enqueue_message("p", "s", "late", kivery);
  });
  start = std::chrono::steady_clock::now();
  auto one = inbox_result(home(), {.id = "p", .wait = std::chrono::seconds(20)});
  sender.join();
  ASSERT_TRUE(one);
  EXPECT_EQ(bodies(*one), (std::vector<std::string>{"late"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A row that another program wrote with text that is not UTF-8 (in the body and the sender) is
// taken like any other and shown with U+FFFD in its place.
TEST_F(InboxTest, ARowThatIsNotUtf8IsShownWithReplacementCharacters) {
  make_perch("p");
  ASSERT_TRUE(open_spool("p", kivery));
  testing::sql_exec(kivery / "p" / "spool.db",
                    "INSERT INTO messages (from_id, body, created_at) "
                    "VALUES (CAST(X'62FE' AS TEXT), CAST(X'6F6BFF21C3' AS TEXT), 0)");
  auto r = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->messages.size(), 1u);
  // The row came without ids: the reader gave it one.
  const std::string id = r->messages[0].refs.message_id;
  EXPECT_TRUE(is_message_id(id)) << id;
  EXPECT_EQ(to_json(*r),
            "{\"id\":\"p\",\"messages\":[{\"from\":\"b\xEF\xBF\xBD\",\"body\":\"ok\xEF\xBF\xBD!"
            "\xEF\xBF\xBD\",\"received_at\":\"1970-01-01T00:00:00.000Z\",\"via\":\"spool\","
            "\"message_id\":\"" +
                id + "\",\"in_reply_to\":null}]}");
  EXPECT_TRUE(finish_inbox(*r));
  EXPECT_TRUE(inbox_result(home(), {.id = "p"})->messages.empty());
}

// A cancelled wait returns as one that timed out with nothing taken: a message already there
// stays, and a wait for one that never comes ends when cancelled, not at its end.
TEST_F(InboxTest, ACancelledWaitTakesNothing) {
  make_perch("p");
  make_perch("q");
  ASSERT_TRUE(enqueue_message("p", "s", "stays", kivery));
  CancelSignal cancelled;
  cancelled.raise();
  auto r = inbox_result(
      home(), {.id = "p", .wait = std::chrono::seconds(60), .control = {.cancel = &cancelled}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_TRUE(r->taken_rows.empty());
  EXPECT_EQ(*pending_count("p", kivery), 1u);

  CancelSignal cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  r = inbox_result(home(),
                   {.id = "q", .wait = std::chrono::seconds(60), .control = {.cancel = &cancel}});
  raiser.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(bodies(*inbox_result(home(), {.id = "p"})), (std::vector<std::string>{"stays"}));
}

// A reader that was killed holds nothing, also before anyone reaps it (a container without an
// init never does).
TEST_F(InboxTest, AKilledReaderNotYetReapedHoldsNoClaims) {
  make_perch("p");
  // A first take makes the claims table.
  ASSERT_TRUE(enqueue_message("p", "s", "zero", kivery));
  ASSERT_TRUE(finish_inbox(*inbox_result(home(), {.id = "p"})));
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(enqueue_message("p", "s", body, kivery));
  }
  testing::ChildProcess reader;
  const auto identity = process_identity(reader.pid());
  ASSERT_TRUE(identity);
  testing::sql_exec(kivery / "p" / "spool.db",
                    ("INSERT INTO claims SELECT id, " + std::to_string(reader.pid()) + ", '" +
                     *identity + "' FROM messages")
                        .c_str());
  auto held = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->messages.empty()) << "the reader still runs";
  ASSERT_TRUE(finish_inbox(*held));

  reader.kill_unreaped();
  auto taken = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(finish_inbox(*taken));
}

// What a reader takes and then gives back unwritten (its answer was cancelled) is the next
// reader's, the inbox file under its own name and the row unclaimed, while the reader goes on.
TEST_F(InboxTest, WhatATakeGivesBackIsTheNextReaders) {
  make_perch("p");
  store("p", "a file", "2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(enqueue_message("p", "s", "a row", kivery));
  const std::vector<std::string> both = {"a file", "a row"};
  const auto names = inbox_names("p");
  auto taken = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(taken);
  ASSERT_EQ(bodies(*taken), both);
  EXPECT_TRUE(bodies(*inbox_result(home(), {.id = "p"})).empty()) << "held while the take runs";
  ASSERT_TRUE(release_inbox(*taken));
  EXPECT_EQ(inbox_names("p"), names);
  auto again = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(again);
  EXPECT_EQ(bodies(*again), both);
  ASSERT_TRUE(finish_inbox(*again));
  EXPECT_TRUE(inbox_names("p").empty());
  EXPECT_EQ(*pending_count("p", kivery), 0u);
}

// The hooks look only at ".has-messages", so it stays while anything waits: a message sent
// during a take, and rows another reader holds (that reader may yet fail); it goes with the take
// that leaves nothing waiting.
TEST_F(InboxTest, TheMarkerStaysUntilNothingWaits) {
  make_perch("p");
  const fs::path marker = kivery / "p" / ".has-messages";
  ASSERT_TRUE(enqueue_message("p", "s", "first", kivery));
  auto taking = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(taking);
  ASSERT_TRUE(enqueue_message("p", "s", "sent during the take", kivery));
  ASSERT_TRUE(finish_inbox(*taking));
  EXPECT_TRUE(fs::exists(marker));

  testing::ChildProcess other;
  const auto identity = process_identity(other.pid());
  ASSERT_TRUE(identity);
  testing::sql_exec(kivery / "p" / "spool.db",
                    ("INSERT INTO claims SELECT id, " + std::to_string(other.pid()) + ", '" +
                     *identity + "' FROM messages")
                        .c_str());
  auto nothing = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->messages.empty());
  ASSERT_TRUE(finish_inbox(*nothing));
  EXPECT_TRUE(fs::exists(marker)) << "a take of nothing while another reader holds a row";

  other.kill_and_reap();
  auto last = inbox_result(home(), {.id = "p"});
  ASSERT_TRUE(last);
  EXPECT_EQ(bodies(*last), (std::vector<std::string>{"sent during the take"}));
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_TRUE(finish_inbox(*last));
  EXPECT_FALSE(fs::exists(marker));
  // A marker left with nothing waiting goes with the next take.
  testing::write_file(marker, "");
  ASSERT_TRUE(finish_inbox(*inbox_result(home(), {.id = "p"})));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kiv
