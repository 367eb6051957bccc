#pragma once
// The message frame sent to a perch over TCP: a 4-byte big-endian length, then the text. The
// text carries the sender id behind the reply marker so the receiver knows whom to answer:
// "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when the sender id is empty.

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

}  // namespace kiv
