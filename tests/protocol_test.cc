#include "common/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "tcp_listener.h"

namespace kiv {
namespace {

using namespace std::string_literals;

struct FrameCase {
  const char* name;
  std::string sender;
  std::string body;
  std::string frame;  // what the receiver reads: prefix and text
};

const FrameCase kFrames[] = {
    {"one-character sender and body", "a", "b", "\0\0\0\x11__REPLY_TO__:a\nb\n"s},
    {"empty sender carries no marker", "", "b",
     "\0\0\0\x02"
     "b\n"s},
    {"seven-character sender, five-character body", "agent-7", "hello",
     "\0\0\0\x1b__REPLY_TO__:agent-7\nhello\n"s},
    {"line feed inside the body passes unchanged", "s", "one\ntwo",
     "\0\0\0\x17__REPLY_TO__:s\none\ntwo\n"s},
    {"length counts bytes, not characters", "", "\xC3\xA9\xC3\xA9",
     "\0\0\0\x05\xC3\xA9\xC3\xA9\n"s},
};

TEST(Protocol, FormatMessageIsTheFrameWithoutItsPrefix) {
  for (const auto& c : kFrames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_message(c.sender, c.body), c.frame.substr(4));
  }
}

TEST(Protocol, WriteMessageSendsExactlyOneFrameToARealListener) {
  for (const auto& c : kFrames) {
    SCOPED_TRACE(c.name);
    testing::TcpListener listener;
    {
      auto address = parse_socket_address(listener.address());
      ASSERT_TRUE(address);
      auto connection = tcp_connect(*address, std::chrono::seconds(2));
      ASSERT_TRUE(connection);
      auto written = write_message(*connection, c.sender, c.body);
      ASSERT_TRUE(written) << written.error();
    }  // closing the connection ends the frame for the reader
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], c.frame);
  }
}

}  // namespace
}  // namespace kiv
