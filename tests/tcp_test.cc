// TCP: socket addresses, connections and the wait for an orderly close.

#include "common/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "tcp_listener.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Platform, SocketAddresses) {
  const struct {
    const char* text;
    bool ok;
    const char* ip;
    std::uint16_t port;
    bool v6;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, false},
      {"[::1]:65535", true, "::1", 65535, true},
      {"0.0.0.0:0", true, "0.0.0.0", 0, false},
      {"localhost:80", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {"[::1]80", false, "", 0, false},
      {"[127.0.0.1]:80", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->ip, c.ip);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->v6, c.v6);
  }
}

TEST(Platform, TcpConnectAndWrite) {
  testing::TcpListener listener;
  const auto address = parse_socket_address(listener.address());
  ASSERT_TRUE(address);
  {
    auto connection = tcp_connect(*address, milliseconds(2000));
    ASSERT_TRUE(connection);
    const std::string big(1 << 20, 'k');
    ASSERT_TRUE(tcp_write_all(*connection, "hello " + big));
    TcpConnection moved = std::move(*connection);  // closes once, through the new owner
  }
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 6u + (1u << 20));
  EXPECT_EQ(received[0].substr(0, 6), "hello ");
}

TEST(Platform, TcpConnectToAClosedPortFails) {
  const auto address = parse_socket_address("127.0.0.1:" + std::to_string(testing::refused_port()));
  const auto start = steady_clock::now();
  EXPECT_FALSE(tcp_connect(*address, milliseconds(200)));
  // Refused or timed out: either way within the limit and some scheduling slack.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

TEST(Platform, AwaitingThePeersCloseTellsAnOrderlyCloseFromSilence) {
  // The test listener reads to the end (our half-close), then closes in order.
  testing::TcpListener listener;
  auto address = parse_socket_address(listener.address());
  auto connection = tcp_connect(*address, milliseconds(2000));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(tcp_write_all(*connection, "frame"));
  EXPECT_TRUE(tcp_await_orderly_close(*connection, milliseconds(5000)));
  EXPECT_EQ(listener.received(), std::vector<std::string>{"frame"});

  // A peer that accepts nothing and never closes: the wait ends at its limit, unconfirmed.
  std::uint16_t port = 0;
  const std::intptr_t silent = testing::listen_on_loopback(&port);
  address = parse_socket_address("127.0.0.1:" + std::to_string(port));
  connection = tcp_connect(*address, milliseconds(2000));
  ASSERT_TRUE(connection);
  const auto start = steady_clock::now();
  EXPECT_FALSE(tcp_await_orderly_close(*connection, milliseconds(300)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  testing::close_socket(silent);
}

}  // namespace
}  // namespace kiv
