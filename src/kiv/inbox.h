#pragma once
// The inbox command: the messages waiting for a perch, oldest first, from both places they wait:
// the ".msg" files a receiver left in the perch's inbox, and the spool rows no receiver has
// taken yet. Taking them empties both places; two readers at once never get the same message.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/inbox_files.h"
#include "common/result.h"

namespace kiv {

struct InboxRequest {
  std::string id;
  bool peek = false;                  // show the messages and change nothing
  std::chrono::milliseconds wait{0};  // how long to wait for a first message to arrive
};

struct InboxOutcome {
  std::string id;
  std::vector<InboxMessage> messages;  // oldest first (by received_at)
  // The inbox files taken for these messages: to remove with finish_inbox once the messages
  // have been handed on, so that a reader that dies before that loses nothing.
  std::vector<std::filesystem::path> taken_files;
  std::vector<std::string> problems;  // files that hold no message, a spool that cannot be read
};

enum class InboxFailure {
  NotAPerchId,  // the id names no perch (empty, ".", "..", or holding "/", "\" or ":")
  NoPerch,      // no perch directory of that id
};

// Waits up to `request.wait` until a message is there (checking every 100 ms), then takes (or
// with `peek` only reads) every waiting message. A perch without a spool gets none: the spool is
// read only when it exists, so that peeking creates nothing.
Result<InboxOutcome, InboxFailure> inbox_result(const InboxRequest& request);

// Removes the inbox files of the messages taken.
void finish_inbox(const InboxOutcome& outcome);

// {"id":...,"messages":[{"from":...,"body":...,"received_at":...,"via":...},...]}
std::string to_json(const InboxOutcome& outcome);

}  // namespace kiv
