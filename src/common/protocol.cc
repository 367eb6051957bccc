#include "common/protocol.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/text.h"

namespace kiv {
namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";
constexpr std::uint32_t kIdsFlag = 0x80000000u;

Result<void, std::string> write_text(TcpConnection& connection, std::string_view text,
                                     bool carries_ids) {
  const auto frame = frame_bytes(text, carries_ids);
  if (!frame) {
    return unexpected(std::string("message too long to frame: ") + std::to_string(text.size()) +
                      " bytes");
  }
  // A TCP socket has no user-space buffer, so once every byte is written there is nothing
  // left to flush.
  return tcp_write_all(connection, *frame);
}

}  // namespace

std::string format_message(std::string_view sender_id, std::string_view body) {
  std::string text;
  if (!sender_id.empty() || body.substr(0, kMarker.size()) == kMarker) {
    text.reserve(13 + sender_id.size() + body.size() + 2);
    text += "__REPLY_TO__:";
    text += sender_id;
    text += '\n';
  }
  text += body;
  text += '\n';
  return text;
}

std::string format_message(const MessageRefs& refs, std::string_view sender_id,
                           std::string_view body) {
  std::string text = refs.message_id + '\n' + refs.in_reply_to + '\n';
  text += format_message(sender_id, body);
  return text;
}

std::optional<std::string> frame_bytes(std::string_view text, bool carries_ids) {
  // With ids the high bit is the flag, so the text has one bit less for its length.
  const std::uint64_t limit =
      carries_ids ? kIdsFlag - 1 : std::numeric_limits<std::uint32_t>::max();
  if (text.size() > limit) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(text.size()) | (carries_ids ? kIdsFlag : 0);
  // Prefix and text go out in one write, so a small frame is never split by Nagle's delay.
  std::string frame;
  frame.reserve(4 + text.size());
  frame += static_cast<char>((n >> 24) & 0xff);
  frame += static_cast<char>((n >> 16) & 0xff);
  frame += static_cast<char>((n >> 8) & 0xff);
  frame += static_cast<char>(n & 0xff);
  frame += text;
  return frame;
}

Result<void, std::string> write_message(TcpConnection& connection, std::string_view sender_id,
                                        std::string_view body) {
  return write_text(connection, format_message(sender_id, body), false);
}

Result<void, std::string> write_message(TcpConnection& connection, const MessageRefs& refs,
                                        std::string_view sender_id, std::string_view body) {
  return write_text(connection, format_message(refs, sender_id, body), true);
}

std::uint32_t frame_length(const unsigned char prefix[4]) {
  return ((std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]}) &
         ~kIdsFlag;
}

bool frame_carries_ids(const unsigned char prefix[4]) {
  return (prefix[0] & 0x80) != 0;
}

Result<ReceivedMessage, std::string> parse_message_with_ids(std::string_view text) {
  MessageRefs refs;
  for (std::string* line : {&refs.message_id, &refs.in_reply_to}) {
    const auto line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) {
      return unexpected(std::string("the frame's id lines have no line feed"));
    }
    *line = std::string(text.substr(0, line_feed));
    text.remove_prefix(line_feed + 1);
  }
  if (!is_message_id(refs.message_id)) {
    return unexpected(std::string("the frame's message id is not 32 lowercase hex digits"));
  }
  if (!refs.in_reply_to.empty() && !is_message_id(refs.in_reply_to)) {
    return unexpected(std::string("the id the frame answers is not 32 lowercase hex digits"));
  }
  auto message = parse_message(text);
  if (message) message->refs = std::move(refs);
  return message;
}

Result<ReceivedMessage, std::string> parse_message(std::string_view text) {
  // A sender always ends its text with a line feed, so an empty text is not a message.
  if (text.empty()) return unexpected(std::string("the text is empty"));
  if (!is_valid_utf8(text)) return unexpected(std::string("the text is not UTF-8"));
  ReceivedMessage message;
  if (text.substr(0, kMarker.size()) == kMarker) {
    text.remove_prefix(kMarker.size());
    const auto line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) {
      return unexpected(std::string("the reply marker's line has no line feed"));
    }
    message.sender = std::string(text.substr(0, line_feed));
    text.remove_prefix(line_feed + 1);
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  message.body = std::string(text);
  return message;
}

std::optional<std::uint32_t> frame_announced(const FrameDecoder& decoder) {
  if (decoder.prefix_read < 4) return std::nullopt;
  return frame_length(decoder.prefix);
}

std::size_t frame_bytes_wanted(const FrameDecoder& decoder) {
  const auto length = frame_announced(decoder);
  if (!length) return 4 - decoder.prefix_read;
  return *length - decoder.text.size();
}

Result<std::size_t, std::string> feed_frame(FrameDecoder& decoder, std::string_view bytes) {
  std::size_t used = 0;
  while (decoder.prefix_read < 4 && used < bytes.size()) {
    decoder.prefix[decoder.prefix_read++] = static_cast<unsigned char>(bytes[used++]);
  }
  const auto length = frame_announced(decoder);
  if (!length) return used;
  if (*length > kMaxFrameText) {
    return unexpected("a text of " + std::to_string(*length) + " bytes is over the limit of " +
                      std::to_string(kMaxFrameText));
  }
  std::string& text = decoder.text;
  const std::size_t take = std::min<std::size_t>(bytes.size() - used, *length - text.size());
  // Room grows with what arrived (doubling, so appends stay cheap) but never past the announced
  // length: a sender that announces much and sends little costs little. It is made in a new
  // string, because reserving more in one that holds text may double past what was asked.
  if (text.size() + take > text.capacity()) {
    std::string room;
    room.reserve(std::min<std::size_t>(*length, std::max(text.size() + take, 2 * text.capacity())));
    room += text;
    text.swap(room);
  }
  text.append(bytes.substr(used, take));
  return used + take;
}

Result<ReceivedMessage, std::string> frame_message(const FrameDecoder& decoder) {
  const auto length = frame_announced(decoder);
  if (!length) return unexpected(std::string("the length prefix is incomplete"));
  if (decoder.text.size() < *length) {
    return unexpected("the frame ends after " + std::to_string(decoder.text.size()) + " of " +
                      std::to_string(*length) + " bytes");
  }
  return frame_carries_ids(decoder.prefix) ? parse_message_with_ids(decoder.text)
                                           : parse_message(decoder.text);
}

Result<ReceivedMessage, std::string> parse_frame(std::string_view bytes) {
  FrameDecoder decoder;
  const auto used = feed_frame(decoder, bytes);
  if (!used) return unexpected(used.error());
  if (*used < bytes.size()) {
    return unexpected(std::to_string(bytes.size() - *used) + " bytes follow the frame");
  }
  return frame_message(decoder);
}

}  // namespace kiv
