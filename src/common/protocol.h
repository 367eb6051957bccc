#pragma once
// The message frame sent to a perch over TCP: a 4-byte big-endian length, then the text. The
// text carries the sender id behind the reply marker so the receiver knows whom to answer:
// "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when the sender id is empty.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/result.h"

namespace kiv {

// The text of the frame (without the length prefix). Sender and body are copied unchanged.
std::string format_message(std::string_view sender_id, std::string_view body);

// Writes one whole frame to the connection. A text longer than 4294967295 bytes cannot be
// framed and is refused before anything is written. Success means only that the bytes were
// handed to the connection; the error is the OS error's description.
Result<void, std::string> write_message(TcpConnection& connection, std::string_view sender_id,
                                        std::string_view body);

// ---- Reading a frame ------------------------------------------------------------------------

// The longest text a receiver takes: a longer frame is refused without reading its text.
inline constexpr std::uint32_t kMaxFrameText = 16u * 1024 * 1024;

// The text length N from the frame's first 4 bytes (big-endian).
std::uint32_t frame_length(const unsigned char prefix[4]);

struct ReceivedMessage {
  std::string sender;  // empty when the text carries no reply marker
  std::string body;
};

// Reads a frame's text: when it starts with "__REPLY_TO__:", the sender is what lies between the
// marker and the first line feed and the body is the rest; otherwise the body is the whole text.
// One final line feed is taken off the body. The error says why the text is refused: it is
// empty, it is not UTF-8, or its marker line has no line feed.
Result<ReceivedMessage, std::string> parse_message(std::string_view text);

// Reads one whole frame held in `bytes` (prefix and text, nothing after it): the error says why
// it is refused (too short, a length over kMaxFrameText, bytes missing or left over, or the
// text refused by parse_message).
Result<ReceivedMessage, std::string> parse_frame(std::string_view bytes);

}  // namespace kiv
