#pragma once
// The send command: one text message from an agent to a perch, straight over TCP when the
// registry knows the target's address and it answers, otherwise into the target's spool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_id.h"
#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

// Sent or Queued by whether the target was live before delivery (not by the way the message
// went), NoPerch for a target that is neither live nor has a directory, EmptyMessage for a body
// that trims to nothing. The sender id and the body may be any bytes: they are decoded as UTF-8
// with every invalid sequence replaced by U+FFFD before use. The error is the storage error's
// text when the message reached neither the TCP peer nor the spool, so a lost message is never
// reported as delivered, or the refusal of a body or sender id holding a NUL byte (text cannot
// carry it whole), of a non-empty sender id that names no perch, or of an `in_reply_to` that is
// not a message id, given before anything is looked at or written. The message carries a new
// message id, the same over TCP and in the spool.
Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body);
// The same with the message's ids: `refs.message_id` when not empty (the caller made it, to wait
// for the answer), and `refs.in_reply_to` naming the message this one answers.
Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body, const MessageRefs& refs);
// The same on a home the caller has found (qor_home of home.h); the kivery is made when missing.
Result<SendOutcome, std::string> send_result(const std::filesystem::path& home,
                                             std::string_view target, std::string_view sender,
                                             std::string_view body);
Result<SendOutcome, std::string> send_result(const std::filesystem::path& home,
                                             std::string_view target, std::string_view sender,
                                             std::string_view body, const MessageRefs& refs);

// Send's live test of the perch `target` in the home found now (is_perch_online of perch.h):
// never for an id that names no perch.
bool target_is_live(std::string_view target);

}  // namespace kiv
