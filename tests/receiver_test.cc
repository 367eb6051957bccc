// The receiver used on its own, in this process, as any session that holds a perch may use it.

#include "common/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/tcp.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

class ReceiverTest : public testing::HomeTest {
 protected:
  ReceiverTest() { fs::create_directories(perch); }

  // The messages shown so far, once there are at least `count` (or after 15 s).
  std::vector<InboxMessage> shown_once(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(15), [&] { return shown.size() >= count; });
    return shown;
  }

  const fs::path perch = kivery_dir() / "r";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InboxMessage> shown;
  std::vector<std::string> problems;
  const ReceiverEvents events{
      .message =
          [this](const InboxMessage& m) {
            std::lock_guard<std::mutex> lock(mutex);
            shown.push_back(m);
            changed.notify_all();
          },
      .problem =
          [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            problems.push_back(text);
          },
  };
};

// A frame is on disk before its sender is told it was taken and before it is shown; messages
// queued in the spool are shown too, those before the run and those during it; stop ends the run.
TEST_F(ReceiverTest, StoresThenConfirmsAndShowsFramesAndQueuedMessages) {
  ASSERT_TRUE(enqueue_message("r", "early", "queued before", kivery_dir()));
  Receiver receiver(perch, events);
  const auto address = receiver.listen();
  ASSERT_TRUE(address) << address.error();
  receiver.show_queued();
  std::thread running([&] { receiver.run(); });

  const auto parsed = parse_socket_address(*address);
  ASSERT_TRUE(parsed) << *address;
  auto connection = tcp_connect(*parsed, std::chrono::seconds(2));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(write_message(*connection, "s", "over tcp"));
  EXPECT_TRUE(tcp_await_orderly_close(*connection, std::chrono::seconds(5)));
  EXPECT_EQ(testing::sql_rows(perch / "spool.db", "SELECT from_id, body FROM messages ORDER BY id"),
            (Rows{{"early", "queued before"}, {"s", "over tcp"}}));
  ASSERT_EQ(shown_once(2).size(), 2u);
  ASSERT_TRUE(enqueue_message("r", "late", "queued during", kivery_dir()));

  const auto messages = shown_once(3);
  receiver.stop();
  running.join();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].body, "queued before");
  EXPECT_EQ(messages[0].via, Via::Spool);
  EXPECT_EQ(messages[1].body, "over tcp");
  EXPECT_EQ(messages[1].via, Via::Tcp);
  EXPECT_EQ(messages[2].body, "queued during");
  EXPECT_EQ(messages[2].via, Via::Spool);
}

// A stop asked for before the run makes the run return at once: no request is lost.
TEST_F(ReceiverTest, AStopBeforeTheRunEndsItAtOnce) {
  Receiver receiver(perch, events);
  ASSERT_TRUE(receiver.listen());
  receiver.stop();
  const auto start = std::chrono::steady_clock::now();
  receiver.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kiv
