#pragma once
// The message frame sent to a perch over TCP: a 4-byte big-endian length, then the text. The
// text carries the sender id behind the reply marker so the receiver knows whom to answer:
// "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when the sender id is empty.
//
// A receiver that says it reads message ids (its perch record does) gets them in the frame too:
// the length prefix has its high bit set, and the text begins with two lines, the message's id
// and the id of the message it answers (empty when none), before the text above. Every other
// receiver gets the frame above byte for byte, and the ids stay behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_id.h"
#include "common/result.h"
#include "common/tcp.h"

namespace kiv {

// The text of the frame (without the length prefix). Sender and body are copied unchanged; an
// anonymous body that itself begins with the reply marker is framed behind the marker with an
// empty sender, so that the receiver reads it back whole rather than as a sender's line. The
// sender id must name a perch (the caller checks): one holding a line feed would move text
// between the sender and the body.
std::string format_message(std::string_view sender_id, std::string_view body);

// The text of a frame that carries the message's ids: the two id lines, then format_message's
// text.
std::string format_message(const MessageRefs& refs, std::string_view sender_id,
                           std::string_view body);

// Writes one whole frame to the connection. A text longer than 4294967295 bytes cannot be
// framed and is refused before anything is written. Success means only that the bytes were
// handed to the connection; the error is the OS error's description.
Result<void, std::string> write_message(TcpConnection& connection, std::string_view sender_id,
                                        std::string_view body);
// The same for a receiver that reads message ids: the frame that carries them.
Result<void, std::string> write_message(TcpConnection& connection, const MessageRefs& refs,
                                        std::string_view sender_id, std::string_view body);

// The frame's bytes (length prefix and text), as write_message writes them; none for a text too
// long to frame.
std::optional<std::string> frame_bytes(std::string_view text, bool carries_ids);

// ---- Reading a frame ------------------------------------------------------------------------

// The longest text a receiver takes: a longer frame is refused without reading its text.
inline constexpr std::uint32_t kMaxFrameText = 16u * 1024 * 1024;

// The text length N from the frame's first 4 bytes (big-endian), without the high bit that
// marks a frame carrying message ids.
std::uint32_t frame_length(const unsigned char prefix[4]);
// Whether the prefix marks a frame that carries message ids.
bool frame_carries_ids(const unsigned char prefix[4]);

struct ReceivedMessage {
  std::string sender;  // empty when the text carries no reply marker
  std::string body;
  MessageRefs refs;  // both empty when the frame carries no ids
};

// Reads a frame's text: when it starts with "__REPLY_TO__:", the sender is what lies between the
// marker and the first line feed and the body is the rest; otherwise the body is the whole text.
// One final line feed is taken off the body. The error says why the text is refused: it is
// empty, it is not UTF-8, or its marker line has no line feed.
Result<ReceivedMessage, std::string> parse_message(std::string_view text);
// The text of a frame that carries ids: the id line (a message id), the answer's line (empty or
// a message id), then parse_message's text. The error also when either line is not so.
Result<ReceivedMessage, std::string> parse_message_with_ids(std::string_view text);

// Reads a frame as its bytes arrive, in pieces of any size: the prefix, then the text it
// announces. Start from a default-made decoder for each frame.
struct FrameDecoder {
  unsigned char prefix[4] = {};
  std::size_t prefix_read = 0;
  std::string text;  // grows with what arrived, never past the announced length
};

// The announced text length, once the prefix is whole.
std::optional<std::uint32_t> frame_announced(const FrameDecoder& decoder);

// How many more bytes the frame needs: the rest of the prefix, or once it is whole the rest of
// the text (0 when the frame is whole). A reader asks for no more, so it never reads past the
// frame's end.
std::size_t frame_bytes_wanted(const FrameDecoder& decoder);

// Takes bytes up to the frame's end and says how many it took (fewer than given only when the
// frame became whole). The error is a prefix announcing more than kMaxFrameText, known as soon as
// the prefix is whole and before any text is kept; the decoder takes nothing after it.
Result<std::size_t, std::string> feed_frame(FrameDecoder& decoder, std::string_view bytes);

// The message of the frame fed so far. The error says why there is none: the frame ended early
// (the prefix is incomplete, or N bytes of the text are missing), or parse_message refuses its
// text. Call it once the frame is whole, or when the bytes stop coming to say what is missing.
Result<ReceivedMessage, std::string> frame_message(const FrameDecoder& decoder);

// Reads one whole frame held in `bytes` (prefix and text, nothing after it), fed to a decoder at
// once: the error says why it is refused (one of feed_frame's or frame_message's, or bytes left
// over after the frame).
Result<ReceivedMessage, std::string> parse_frame(std::string_view bytes);

}  // namespace kiv
