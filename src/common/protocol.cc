#include "common/protocol.h"

#include <cstdint>
#include <limits>

namespace kiv {

std::string format_message(std::string_view sender_id, std::string_view body) {
  std::string text;
  if (!sender_id.empty()) {
    text.reserve(13 + sender_id.size() + body.size() + 2);
    text += "__REPLY_TO__:";
    text += sender_id;
    text += '\n';
  }
  text += body;
  text += '\n';
  return text;
}

Result<void, std::string> write_message(TcpConnection& connection, std::string_view sender_id,
                                        std::string_view body) {
  const std::string text = format_message(sender_id, body);
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(std::string("message too long to frame: ") + std::to_string(text.size()) +
                      " bytes");
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  // Prefix and text go out in one write, so a small frame is never split by Nagle's delay.
  std::string frame;
  frame.reserve(4 + text.size());
  frame += static_cast<char>((n >> 24) & 0xff);
  frame += static_cast<char>((n >> 16) & 0xff);
  frame += static_cast<char>((n >> 8) & 0xff);
  frame += static_cast<char>(n & 0xff);
  frame += text;
  // A TCP socket has no user-space buffer, so once every byte is written there is nothing
  // left to flush.
  return tcp_write_all(connection, frame);
}

}  // namespace kiv
