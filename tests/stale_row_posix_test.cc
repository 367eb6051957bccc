// A join that ends without leaving (killed, or stopped) may keep its registry row, and the port it
// listened on goes to whoever binds next. With only two ephemeral ports, the next join nearly
// always takes it: a message for the first perch must then wait in that perch's spool, and the
// join now on the port must get nothing. The ports are made scarce in a network namespace of the
// test's own, so nothing else on the machine is touched; the test runs itself again inside one.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "common/home.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInsideFlag = "KIV_TEST_INSIDE_NETNS";
constexpr int kRounds = 20;

// The program's path on the search path, or none.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  for (std::size_t end; start <= dirs.size(); start = end + 1) {
    end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::vector<std::string> bodies_in(const fs::path& perch) {
  std::vector<std::string> bodies;
  if (!fs::exists(perch / "spool.db")) return bodies;
  const auto rows = messages_after(perch, 0);
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const auto& row : *rows) bodies.push_back(row.body);
  }
  return bodies;
}

class StaleRowTest : public testing::HomeTest {};

TEST_F(StaleRowTest, AJoinOnTheFreedPortOfAnotherPerchNeverGetsItsMessage) {
  if (std::getenv(kInsideFlag) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    const auto unshare = find_program("unshare");
    const auto truth = find_program("true");
    if (!unshare || !truth || !find_program("ip") ||
        testing::run_command({*unshare, "-n", *truth}).exit_code != 0) {
      GTEST_SKIP() << "unshare -n (or ip) is not available here";
    }
    const auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    testing::ScopedEnv inside(kInsideFlag, "1");
    const auto run = testing::run_command(
        {*unshare, "-n", self->string(),
         "--gtest_filter=StaleRowTest.AJoinOnTheFreedPortOfAnotherPerchNeverGetsItsMessage"});
    std::cout << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return;
  }

  ASSERT_EQ(testing::run_command({find_program("ip").value(), "link", "set", "lo", "up"}).exit_code,
            0);
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40001\n";
  }
  ASSERT_EQ(testing::read_file_or_empty("/proc/sys/net/ipv4/ip_local_port_range"),
            "40000\t40001\n");

  const fs::path kivery = kivery_dir();
  int port_taken_over = 0;
  std::vector<std::string> sent;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<std::string> alice_address;
    {
      testing::BackgroundProcess alice({testing::kKiv, "join", "alice"});
      ASSERT_TRUE(testing::await_join_ready(perch("alice"), alice)) << alice.err();
      alice_address = lookup_address("alice", kivery);
      ASSERT_TRUE(alice_address.has_value());
      // Half the rounds stop the join, half kill it: neither may leave a row that misleads.
      if (round % 2 == 0) {
        EXPECT_EQ(testing::run_command({testing::kKiv, "stop", "alice"}).exit_code, 0);
      } else {
        alice.kill();
      }
      ASSERT_TRUE(alice.wait(10s).has_value());
    }
    testing::BackgroundProcess carol({testing::kKiv, "join", "carol"});
    ASSERT_TRUE(testing::await_join_ready(perch("carol"), carol)) << carol.err();
    if (lookup_address("carol", kivery) == alice_address) ++port_taken_over;

    sent.push_back("for alice, round " + std::to_string(round));
    const auto send =
        testing::run_command({testing::kKiv, "send", "--from", "bob", "alice", sent.back()});
    EXPECT_EQ(send.exit_code, 0) << send.err;
    // Send returns once the receiver confirmed a frame: by then carol would have stored it.
    EXPECT_EQ(bodies_in(perch("alice")), sent);
    EXPECT_TRUE(bodies_in(perch("carol")).empty());
    carol.kill();
  }
  std::cout << "carol listened on alice's port in " << port_taken_over << " of " << kRounds
            << " rounds\n";
  // Without a port taken over the rounds prove nothing.
  EXPECT_GT(port_taken_over, 0);
}

}  // namespace
}  // namespace kiv
