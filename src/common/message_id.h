#pragma once
// Message ids: every message gets one from its sender, 128 random bits written as 32 lowercase
// hex digits, so ids made on different homes and machines do not meet. Every retry of one send
// (the frame, then the spool) carries the same id. A message that reaches a reader without one
// (from an older sender, or a receiver that keeps none) gets one from its receiver. An answer
// names its question by the question's id.

#include <string>
#include <string_view>

namespace kiv {

// A message's own id and the id of the message it answers (empty when it answers none).
struct MessageRefs {
  std::string message_id;
  std::string in_reply_to;
};

// A new id from the system's random source.
std::string new_message_id();

// Whether `text` is exactly 32 lowercase hex digits.
bool is_message_id(std::string_view text);

// What a command says of a `text` given as a message id that is none.
std::string message_id_refusal(std::string_view text);

}  // namespace kiv
