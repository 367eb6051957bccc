#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Framed bare, it would read back as a message from alice without its first line.
    {"anonymous body that begins with the marker keeps it", "", "__REPLY_TO__:alice\nhi",
     "\0\0\0\x24__REPLY_TO__:\n__REPLY_TO__:alice\nhi\n"s},
};

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kQuestion(32, 'f');

// Frames for a receiver that reads ids: the high bit of the prefix, then the two id lines.
const struct IdFrameCase {
  const char* name;
  MessageRefs refs;
  std::string sender, body, frame;
} kIdFrames[] = {
    {"an answer",
     {kId, kQuestion},
     "a",
     "b",
     "\x80\0\0\x53"s + kId + "\n" + kQuestion + "\n__REPLY_TO__:a\nb\n"},
    {"a question, anonymous", {kId, ""}, "", "b", "\x80\0\0\x24"s + kId + "\n\nb\n"},
};

TEST(Protocol, AFrameWithIdsReadsBackWhole) {
  for (const auto& c : kIdFrames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_bytes(format_message(c.refs, c.sender, c.body), true), c.frame);
    auto parsed = parse_frame(c.frame);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(parsed->body, c.body);
    EXPECT_EQ(parsed->refs.message_id, c.refs.message_id);
    EXPECT_EQ(parsed->refs.in_reply_to, c.refs.in_reply_to);
  }
  // A plain frame carries no ids, whatever its text holds.
  auto plain = parse_frame("\0\0\0\x44"s + kId + "\n" + kId + "\nb\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->refs.message_id, "");
  EXPECT_EQ(plain->body, kId + "\n" + kId + "\nb");
}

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

struct BadFrame {
  const char* name;
  std::string bytes;
  const char* why;
};

const BadFrame kBadFrames[] = {
    {"no prefix", "\0\0\0"s, "prefix is incomplete"},
    // The high bit marks a frame with ids: the rest is the length.
    {"length 0xFFFFFFFF", "\xFF\xFF\xFF\xFF"s, "2147483647 bytes is over the limit"},
    {"one byte over 16 MiB", "\x01\x00\x00\x01"s, "16777217 bytes is over the limit of 16777216"},
    {"truncated", "\0\0\0\x05"s + "ab", "2 of 5 bytes"},
    {"empty text", "\0\0\0\0"s, "empty"},
    {"not UTF-8", "\0\0\0\x02"s + "\xC3\n", "not UTF-8"},
    {"overlong encoding", "\0\0\0\x03"s + "\xC0\xAF\n", "not UTF-8"},
    {"marker line without line feed", "\0\0\0\x0E"s + "__REPLY_TO__:s", "no line feed"},
    {"ids: no line feed", "\x80\0\0\x20"s + std::string(32, 'a'), "id lines have no line feed"},
    {"ids: one line only", "\x80\0\0\x21"s + std::string(32, 'a') + "\n",
     "id lines have no line feed"},
    {"ids: upper case", "\x80\0\0\x24"s + std::string(32, 'A') + "\n\nb\n", "message id is not"},
    {"ids: empty message id", "\x80\0\0\x04\n\nb\n"s, "message id is not"},
    {"ids: answer too short", "\x80\0\0\x26"s + std::string(32, 'a') + "\nab\nb\n",
     "answers is not"},
};

TEST(Protocol, ParseFrameRefusesBadFramesAndSaysWhy) {
  for (const auto& c : kBadFrames) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error();
  }
  auto followed = parse_frame("\0\0\0\x02"s + "a\nb");
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), "1 bytes follow the frame");
  // Exactly 16 MiB is within the limit.
  std::string largest = "\x01\x00\x00\x00"s + std::string(kMaxFrameText - 1, 'x') + "\n";
  auto parsed = parse_frame(largest);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->body.size(), kMaxFrameText - 1);
}

// Feeds a fresh decoder `piece` bytes at a time, each time no more than it wants (as join reads),
// until it wants no more or the bytes run out: its message, or the error of a feed or of the end.
Result<ReceivedMessage, std::string> fed_in_pieces(std::string_view bytes, std::size_t piece) {
  FrameDecoder decoder;
  while (!bytes.empty() && frame_bytes_wanted(decoder) > 0) {
    const auto part = bytes.substr(0, std::min(piece, frame_bytes_wanted(decoder)));
    const auto used = feed_frame(decoder, part);
    if (!used) return unexpected(used.error());
    EXPECT_EQ(*used, part.size());
    bytes.remove_prefix(part.size());
  }
  EXPECT_TRUE(bytes.empty());
  return frame_message(decoder);
}

TEST(Protocol, TheDecoderReadsAFrameInAnyPiecesAsParseFrameDoesWhole) {
  std::vector<std::pair<std::string, std::string>> frames;  // name, bytes
  for (const auto& c : kFrames) frames.emplace_back(c.name, c.frame);
  for (const auto& c : kBadFrames) frames.emplace_back(c.name, c.bytes);
  for (const auto& [name, bytes] : frames) {
    const auto whole = parse_frame(bytes);
    for (std::size_t piece : {1, 2, 3, 5}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      const auto pieces = fed_in_pieces(bytes, piece);
      ASSERT_EQ(pieces.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(pieces->sender, whole->sender);
        EXPECT_EQ(pieces->body, whole->body);
      } else {
        EXPECT_EQ(pieces.error(), whole.error());
      }
    }
  }
}

TEST(Protocol, TheDecoderTakesNothingPastTheFrameAndHoldsOnlyWhatArrived) {
  FrameDecoder decoder;
  EXPECT_EQ(frame_bytes_wanted(decoder), 4u);
  const std::string frame = "\0\0\0\x02"s + "a\n";
  auto used = feed_frame(decoder, frame + "next");
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, frame.size());
  EXPECT_EQ(frame_bytes_wanted(decoder), 0u);
  EXPECT_EQ(frame_message(decoder)->body, "a");

  // A sender announces the largest text and sends little: the decoder keeps room for little.
  FrameDecoder large;
  used = feed_frame(large, "\x01\x00\x00\x00"s + "abcdef");
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(frame_announced(large), kMaxFrameText);
  EXPECT_EQ(frame_bytes_wanted(large), kMaxFrameText - 6);
  EXPECT_LT(large.text.capacity(), 1024u);
  EXPECT_EQ(frame_message(large).error(), "the frame ends after 6 of 16777216 bytes");
  // Sent in full, in pieces, its room grows to the announced length and no further (doubling
  // would give twice that; the string may round up to a page).
  const std::string chunk(3000, 'x');  // room doubled from 3006 bytes would pass 24 MB
  while (frame_bytes_wanted(large) > 0) {
    ASSERT_TRUE(feed_frame(large, std::string_view(chunk).substr(0, frame_bytes_wanted(large))));
  }
  EXPECT_EQ(large.text.size(), kMaxFrameText);
  EXPECT_LE(large.text.capacity(), kMaxFrameText + 4096);
}

}  // namespace
}  // namespace kiv
