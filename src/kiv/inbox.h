#pragma once
// The inbox command: the messages waiting for a perch, oldest first, from both places they wait:
// the ".msg" files a receiver left in the perch's inbox, and the spool rows no receiver has
// taken yet. Taking them empties both places; two readers at once never get the same message.

#include <chrono>
#include <string>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

struct InboxRequest {
  std::string id;
  bool peek = false;                  // show the messages and change nothing
  std::chrono::milliseconds wait{0};  // how long to wait for a first message to arrive
};

enum class InboxFailure {
  NotAPerchId,  // the id names no perch (empty, ".", "..", or holding "/", "\" or ":")
  NoPerch,      // no perch directory of that id
};

// Waits up to `request.wait` until a message is there (checking every 100 ms), then takes (or
// with `peek` only reads) every waiting message. A perch without a spool gets none: the spool is
// read only when it exists, so that peeking creates nothing.
Result<InboxOutcome, InboxFailure> inbox_result(const InboxRequest& request);

// Removes the inbox files and spool rows of the messages taken; the error when the rows cannot
// be removed (their messages are then taken again by a later reader).
Result<void, std::string> finish_inbox(const InboxOutcome& outcome);

}  // namespace kiv
