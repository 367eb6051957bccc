// Messages a receiver takes from elsewhere (the hub), which may hand one over again: each is
// stored once, also after it was taken.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/paths.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class ReceivedOnceTest : public testing::HomeTest {};

TEST_F(ReceivedOnceTest, AMessageHandedOverAgainIsNeverStoredTwiceEvenAfterItWasTaken) {
  const fs::path perch = *perch_dir(kivery_dir(), "bob");
  auto spool = open_receiving_spool(perch);
  ASSERT_TRUE(spool);
  const HandedMessage first{.from_id = "carol",
                            .body = "one",
                            .refs = {.message_id = "0123456789abcdef0123456789abcdef",
                                     .in_reply_to = "fedcba9876543210fedcba9876543210"}};
  const HandedMessage second{
      .from_id = "dan",
      .body = "two",
      .refs = {.message_id = "11111111111111111111111111111111", .in_reply_to = ""}};
  auto stored = store_received_once(*spool, perch, {first, second, first});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 2u);
  EXPECT_TRUE(fs::exists(perch_entry(perch, PerchEntry::HasMessages)));
  auto again = store_received_once(*spool, perch, {second});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  auto taken = claim_waiting(perch);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].from_id, "carol");
  EXPECT_EQ((*taken)[0].body, "one");
  EXPECT_EQ((*taken)[0].refs.message_id, first.refs.message_id);
  EXPECT_EQ((*taken)[0].refs.in_reply_to, first.refs.in_reply_to);
  EXPECT_EQ((*taken)[1].refs.message_id, second.refs.message_id);
  std::vector<std::int64_t> rows;
  for (const auto& message : *taken) rows.push_back(message.id);
  ASSERT_TRUE(remove_taken(perch, rows));
  // Taken and gone from the spool, and still known: handed over again, it is not stored.
  auto after = store_received_once(*spool, perch, {first, second});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
  EXPECT_EQ(pending_count(perch).value_or(99), 0u);
}

}  // namespace
}  // namespace kiv
