#pragma once
// The send command: one text message from an agent to a perch, straight over TCP when the
// registry knows the target's address and it answers, otherwise into the target's spool
// (delivery.h).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/message_id.h"
#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

struct SendRequest {
  std::string target;
  // The sender id and the body may be any bytes: they are decoded as UTF-8 with every invalid
  // sequence replaced by U+FFFD before use.
  std::string sender;
  std::string body;
  // `refs.message_id` when not empty (the caller made it, to wait for the answer), and
  // `refs.in_reply_to` naming the message this one answers.
  MessageRefs refs = {};
};

// Sends on `home` (found by the caller); the kivery is made when missing. Sent or Queued by
// whether the target was live before delivery (not by the way the message went), NoPerch for a
// target that is neither live nor has a directory, EmptyMessage for a body that trims to
// nothing. The error is the storage error's text when the message reached neither the TCP peer
// nor the spool, so a lost message is never reported as delivered, or check_message's refusal
// (delivery.h), given before anything is looked at or written. The message carries a new message
// id unless the request gives one, the same over TCP and in the spool.
Result<SendOutcome, std::string> send_result(const std::filesystem::path& home,
                                             const SendRequest& request);

// The same on the home of qor_home, without message ids of the caller's.
Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body);

// Send's live test of the perch `target` in the home found now (is_perch_online of perch.h):
// never for an id that names no perch.
bool target_is_live(std::string_view target);

}  // namespace kiv
