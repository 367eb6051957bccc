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

TEST(Protocol, ParseFrameReadsBackWhatWasFramed) {
  for (const auto& c : kFrames) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(c.frame);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(parsed->body, c.body);
  }
}

TEST(Protocol, ParseMessageTakesTheMarkerLineAndOneFinalLineFeed) {
  const struct {
    std::string text, sender, body;
  } cases[] = {
      {"__REPLY_TO__:a b\nbody", "a b", "body"},       // no final line feed: nothing taken off
      {"__REPLY_TO__:\nbody\n", "", "body"},           // an empty sender behind the marker
      {"__REPLY_TO__:s\n\n", "s", ""},                 // an empty body
      {"body\n\n", "", "body\n"},                      // only one line feed is taken off
      {"__REPLY_TO_:s\nb\n", "", "__REPLY_TO_:s\nb"},  // not the marker: all of it is body
      {" __REPLY_TO__:s\nb\n", "", " __REPLY_TO__:s\nb"},
      {"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_message(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(parsed->body, c.body);
  }
}

TEST(Protocol, ParseFrameRefusesBadFramesAndSaysWhy) {
  const std::string limit_plus_one = "\x01\x00\x00\x01"s;
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"no prefix", "\0\0\0"s, "prefix is incomplete"},
      {"length 0xFFFFFFFF", "\xFF\xFF\xFF\xFF"s, "4294967295 bytes is over the limit"},
      {"one byte over 16 MiB", limit_plus_one, "16777217 bytes is over the limit of 16777216"},
      {"truncated", "\0\0\0\x05"s + "ab", "2 of 5 bytes"},
      {"bytes after the frame", "\0\0\0\x02"s + "a\nb", "1 bytes follow the frame"},
      {"empty text", "\0\0\0\0"s, "empty"},
      {"not UTF-8", "\0\0\0\x02"s + "\xC3\n", "not UTF-8"},
      {"overlong encoding", "\0\0\0\x03"s + "\xC0\xAF\n", "not UTF-8"},
      {"marker line without line feed", "\0\0\0\x0E"s + "__REPLY_TO__:s", "no line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error();
  }
  // Exactly 16 MiB is within the limit.
  std::string largest = "\x01\x00\x00\x00"s + std::string(kMaxFrameText - 1, 'x') + "\n";
  auto parsed = parse_frame(largest);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->body.size(), kMaxFrameText - 1);
}

}  // namespace
}  // namespace kiv
