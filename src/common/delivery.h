#pragma once
// How a message reaches a perch of this home. A sender first checks the message
// (check_message): what it refuses and what it finds of the target, before anything is written.
// A message that may go is then delivered (deliver_message) by the ways a message can reach a
// perch, tried in order: a frame to the perch's receiver over TCP, when the registry knows a live
// address for it and the receiver confirms the frame; else a row in the perch's spool, where it
// waits for a reader. A further way is a module beside this one that takes the checked message
// and says whether it got there; deliver_message tries it in its place in that order, and Via
// names it. The commands that send only check and deliver, and do not change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_id.h"
#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

// What the checks found of the target.
enum class Addressing {
  Live,          // its session can receive now
  Waiting,       // it has a perch but no session that can receive: the message waits there
  NoPerch,       // it is neither live nor has a perch directory: nothing goes
  EmptyMessage,  // the perch is there, but the body trims to nothing: nothing goes
};

// A message that passed the checks.
struct CheckedMessage {
  Addressing addressing = Addressing::NoPerch;
  std::string target;
  std::filesystem::path perch = {};  // the target's perch directory; empty with NoPerch
  // The sender id and the body as UTF-8 (each invalid sequence replaced by U+FFFD), the body
  // trimmed of white space at both ends; also with NoPerch.
  std::string sender = {};
  std::string body = {};
  MessageRefs refs = {};
  // The target's record says its receiver reads the ids of a frame.
  bool reads_message_ids = false;
};

// The refusals of a message whose sender id and body may be any bytes, which look at nothing:
// a body or sender id that holds a NUL byte (text cannot carry it whole), a non-empty sender id
// that names no perch (the empty one is anonymous), or a message id or `in_reply_to` in `refs`
// that is not empty and no message id. The refusal's text; none for a message that may go.
std::optional<std::string> message_refusal(std::string_view sender, std::string_view body,
                                           const MessageRefs& refs);

// The checks of a message from `sender` to `target` on the kivery: message_refusal's refusal as
// the error, before anything is looked at; otherwise the message with what was found of the
// target, NoPerch before EmptyMessage. Reads the target's ready marker and record; neither
// creates nor writes anything, the kivery included.
Result<CheckedMessage, std::string> check_message(const std::filesystem::path& kivery,
                                                  std::string_view target, std::string_view sender,
                                                  std::string_view body, const MessageRefs& refs);

// Delivers a message that check_message found Live or Waiting, with a new message id when it has
// none (every way it tries carries the same one). The way it went, or the spool's storage error
// as text when it reached neither the receiver nor the spool, so that a lost message is never
// taken for delivered. A receiver that does not confirm the frame may have stored it all the
// same: the message then also goes to the spool, and may arrive twice under one id.
Result<Via, std::string> deliver_message(const std::filesystem::path& kivery,
                                         const CheckedMessage& message);

}  // namespace kiv
