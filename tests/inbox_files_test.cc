#include "common/inbox_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/timestamp.h"
#include "inbox_writer.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file_or_empty;
using testing::stage_message;
using testing::store_message;
using testing::write_file;

class InboxFilesTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path inbox = temp.path() / "inbox";

  InboxFilesTest() { fs::create_directories(inbox); }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(inbox))
      found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::vector<std::string> bodies(const InboxListing& listing) const {
    std::vector<std::string> found;
    for (const auto& f : listing.files) found.push_back(f.message.body);
    return found;
  }
};

InboxMessage message(std::string body, Via via = Via::Tcp) {
  return InboxMessage{"sender", std::move(body), "2026-05-01T12:00:00.000Z", via};
}

TEST(InboxMessageJson, IsOneCompactObjectAndReadsBack) {
  const std::string id(32, 'a'), question(32, '0');
  const InboxMessage m{"b\xC3\xB8", "line\none \"q\" \\ \x01", "2026-05-01T12:00:00.123Z",
                       Via::Spool, MessageRefs{id, question}};
  const std::string json = message_json(m);
  EXPECT_EQ(json,
            "{\"from\":\"b\xC3\xB8\",\"body\":\"line\\none \\\"q\\\" \\\\ \\u0001\","
            "\"received_at\":\"2026-05-01T12:00:00.123Z\",\"via\":\"spool\",\"message_id\":\"" +
                id + "\",\"in_reply_to\":\"" + question + "\"}");
  const auto back = parse_message_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, m.from);
  EXPECT_EQ(back->body, m.body);
  EXPECT_EQ(back->received_at, m.received_at);
  EXPECT_EQ(back->via, Via::Spool);
  EXPECT_EQ(back->refs.message_id, id);
  EXPECT_EQ(back->refs.in_reply_to, question);
  // A file without ids (another receiver's), or with ids that are not ids, reads with a new
  // message id of its own and no question; the message is read all the same.
  for (const char* ids : {"", ",\"message_id\":\"ABC\",\"in_reply_to\":7"}) {
    const auto plain = parse_message_json(
        std::string("{\"from\":\"a\",\"body\":\"b\",\"received_at\":\"t\",\"via\":\"tcp\"") + ids +
        "}");
    ASSERT_TRUE(plain) << ids;
    EXPECT_TRUE(is_message_id(plain->refs.message_id)) << plain->refs.message_id;
    EXPECT_EQ(plain->refs.in_reply_to, "") << ids;
  }

  for (const char* bad :
       {"", "[]", "{\"from\":\"a\",\"body\":\"b\",\"received_at\":\"t\"}",
        "{\"from\":\"a\",\"body\":1,\"received_at\":\"t\",\"via\":\"tcp\"}",
        "{\"from\":\"a\",\"body\":\"b\",\"received_at\":\"t\",\"via\":\"ring\"}",
        "{\"from\":\"a\",\"body\":\"b\",\"received_at\":\"t\",\"via\":\"tcp\"} x"}) {
    EXPECT_FALSE(parse_message_json(bad)) << bad;
  }
}

TEST_F(InboxFilesTest, StoredMessagesAreMsgFilesInArrivalOrderAndNothingElse) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(store_message(inbox, message(body)));
  const auto listing = list_messages(inbox);
  EXPECT_EQ(bodies(listing), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& name : names()) {
    EXPECT_EQ(fs::path(name).extension(), ".msg") << name;  // no temporary file left behind
  }
  EXPECT_TRUE(listing.unreadable.empty());
}

TEST_F(InboxFilesTest, ListingSkipsOtherNamesAndReportsUnreadableMessages) {
  ASSERT_TRUE(store_message(inbox, message("good")));
  write_file(inbox / "broken.msg", "{\"from\":");
  write_file(inbox / "upper.MSG", message_json(message("upper")));
  write_file(inbox / ".msg", message_json(message("no extension")));
  write_file(inbox / "note.txt", message_json(message("text")));
  fs::create_directories(inbox / "dir.msg");
  const auto listing = list_messages(inbox);
  EXPECT_EQ(bodies(listing), (std::vector<std::string>{"good"}));
  EXPECT_EQ(listing.unreadable, (std::vector<std::string>{"broken.msg"}));
  EXPECT_TRUE(fs::exists(inbox / "broken.msg"));  // left where it is

  EXPECT_TRUE(list_messages(temp.path() / "missing").files.empty());
}

TEST_F(InboxFilesTest, OnlyOneTakerGetsAFileAndAFileOfADeadTakerWaitsAgain) {
  ASSERT_TRUE(store_message(inbox, message("m")));
  const auto listing = list_messages(inbox);
  ASSERT_EQ(listing.files.size(), 1u);
  const auto taken = take_message_file(listing.files[0]);
  ASSERT_TRUE(taken && *taken);
  const auto second = take_message_file(listing.files[0]);  // a second reader of the same listing
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Taken by this (live) process: not waiting.
  EXPECT_TRUE(list_messages(inbox).files.empty());

  // A reader that died holding it, or whose pid now names another process (this one, under
  // another identity), or of a kiv that named only the pid: the file waits again.
  const std::string self = std::to_string(current_pid());
  const std::string dead = std::to_string(testing::dead_pid());
  fs::path held = **taken;
  for (const std::string& tag : {dead + "-1.2", self + "-another-run", dead}) {
    SCOPED_TRACE(tag);
    const fs::path orphan = inbox / (".x.msg.taken-" + tag);
    fs::rename(held, orphan);
    const auto again = list_messages(inbox);
    ASSERT_EQ(again.files.size(), 1u);
    EXPECT_EQ(again.files[0].name, "x.msg");
    EXPECT_EQ(again.files[0].message.body, "m");
    const auto retaken = take_message_file(again.files[0]);
    ASSERT_TRUE(retaken && *retaken);
    held = **retaken;
  }
  remove_taken_file(held);
  EXPECT_TRUE(names().empty());
}

TEST_F(InboxFilesTest, RecoveryPublishesWholeStagedFilesAndRemovesCutOnes) {
  auto staged = stage_message(inbox, message("staged"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(list_messages(inbox).files.empty());  // not visible before it is published
  write_file(inbox / ".00000000000000000001-1.part", "{\"from\":\"s\",\"bo");
  EXPECT_EQ(recover_staged_messages(inbox), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{staged->final.filename().string()}));
  EXPECT_EQ(read_file_or_empty(staged->final), message_json(message("staged")) + "\n");
}

TEST(Timestamp, UtcTextIsFixedWidth) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point time;
    const char* seconds;
    const char* millis;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(951782400999)}, "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00.999Z"},
      {system_clock::time_point{milliseconds(1777636800123) + microseconds(999)},
       "2026-05-01T12:00:00Z", "2026-05-01T12:00:00.123Z"},
      {system_clock::time_point{milliseconds(946684799999)}, "1999-12-31T23:59:59Z",
       "1999-12-31T23:59:59.999Z"},
      {system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_timestamp(c.time), c.seconds);
    EXPECT_EQ(utc_timestamp_millis(c.time), c.millis);
  }
}

}  // namespace
}  // namespace kiv
