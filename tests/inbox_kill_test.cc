// Readers of a perch killed at any moment lose nothing: real `kiv inbox` processes ended hard at
// random moments while they take from a full spool.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home.h"
#include "common/spool.h"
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

}  // namespace
}  // namespace kiv
