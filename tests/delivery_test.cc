#include "common/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/registry.h"
#include "sql_rows.h"
#include "support.h"
#include "tcp_listener.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

class DeliveryTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir(home());

  Rows spooled(const std::string& id) {
    const fs::path spool = kivery / id / "spool.db";
    if (!fs::exists(spool)) return {};
    return testing::sql_rows(spool, "SELECT from_id, body FROM messages ORDER BY id");
  }
};

// A message goes over TCP to the receiver that confirms it, and then not into the spool too; a
// perch with no receiver gets it in its spool. The way is the one it went.
TEST_F(DeliveryTest, AMessageGoesToItsReceiverElseIntoItsSpool) {
  fs::create_directories(kivery / "live");
  testing::write_file(kivery / "live" / "info.json",
                      testing::info_json(std::to_string(current_pid()), "listener"));
  testing::write_file(kivery / "live" / "ready", "");
  testing::TcpListener listener;
  ASSERT_TRUE(register_agent("live", listener.address(), current_pid(), "t", kivery));
  fs::create_directories(kivery / "away");

  const struct {
    const char* target;
    Addressing addressing;
    Via via;
  } cases[] = {{"live", Addressing::Live, Via::Tcp}, {"away", Addressing::Waiting, Via::Spool}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto checked = check_message(kivery, c.target, "me", " hi \n", {});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->addressing, c.addressing);
    EXPECT_EQ(checked->body, "hi");
    const auto delivered = deliver_message(kivery, *checked);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, c.via);
  }
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("hi"), std::string::npos) << received[0];
  EXPECT_EQ(spooled("live"), Rows{});
  EXPECT_EQ(spooled("away"), (Rows{{"me", "hi"}}));
}

// The checks read and make nothing, not even a missing kivery; what they stop, delivery refuses
// too, without writing.
TEST_F(DeliveryTest, WhatTheChecksStopGoesNowhere) {
  const fs::path unmade = kivery_in(outside() / "unmade");
  EXPECT_EQ(check_message(unmade, "p", "me", "hi", {})->addressing, Addressing::NoPerch);
  EXPECT_FALSE(fs::exists(unmade.parent_path()));

  fs::create_directories(kivery / "p");
  const struct {
    const char* target;
    const char* body;
    Addressing addressing;
  } cases[] = {{"nobody", "hi", Addressing::NoPerch}, {"p", " \t", Addressing::EmptyMessage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto checked = check_message(kivery, c.target, "me", c.body, {});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->addressing, c.addressing);
    EXPECT_FALSE(deliver_message(kivery, *checked));
  }
  EXPECT_FALSE(fs::exists(kivery / "nobody"));
  EXPECT_TRUE(fs::is_empty(kivery / "p"));
}

}  // namespace
}  // namespace kiv
