#pragma once
// The inbox command: the messages waiting for a perch, oldest first, from both places they wait:
// the ".msg" files a receiver left in the perch's inbox, and the spool rows no receiver has
// taken yet. Taking them empties both places; two readers at once never get the same message.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/outcomes.h"
#include "common/perch_wait.h"
#include "common/result.h"
#include "common/spool.h"

namespace kiv {

struct InboxRequest {
  std::string id;
  bool peek = false;                  // show the messages and change nothing
  std::chrono::milliseconds wait{0};  // how long to wait for a first message to arrive
  WaitControl control{};              // a cancelled wait takes nothing, as if it timed out empty
  // The most one take holds of the spool's rows; what lies beyond waits (the outcome's `more`)
  // for inbox_next. By default everything at once.
  TakeBound bound{};
};

// A bound that keeps a command's take in a few megabytes whatever the backlog.
inline constexpr TakeBound kTakeBatch{.messages = 4096, .bytes = std::size_t{4} << 20};

enum class InboxFailure {
  NotAPerchId,  // the id names no perch (empty, ".", "..", or holding "/", "\" or ":")
  NoPerch,      // no perch directory of that id
};

// Waits up to `request.wait` until a message is there, then takes (or with `peek` only reads)
// every waiting message; a wait cancelled through `request.control` returns none and takes
// nothing. A perch without a spool gets none: the spool is read only when it exists, so that
// peeking creates nothing. The perch is looked for in `home`, found by the caller.
Result<InboxOutcome, InboxFailure> inbox_result(const std::filesystem::path& home,
                                                const InboxRequest& request);

// The next batch of a take whose outcome said more wait: the spool rows above those `previous`
// looked at, up to `request.bound`, on the same connection (no wait, and no inbox files: those
// all came with the first batch). Its failure, if any, is the outcome's.
InboxOutcome inbox_next(const InboxOutcome& previous, const InboxRequest& request);

// Removes the inbox files and spool rows of the messages taken (on the take's own connection); the
// error when the rows cannot be removed (their messages are then taken again by a later reader).
Result<void, std::string> finish_inbox(const InboxOutcome& outcome);

// Gives back what was taken for the messages without handing them on (their answer was never
// written): the inbox files get their names back and the spool rows wait for every reader again,
// so that a reader that goes on running does not hold them. The first error's text, if any.
Result<void, std::string> release_inbox(const InboxOutcome& outcome);

// finish_inbox for the messages of the given indices only (into outcome.messages): what was
// taken for the others stays taken by this process until it ends, and then waits again for the
// next reader.
Result<void, std::string> finish_inbox(const InboxOutcome& outcome,
                                       const std::vector<std::size_t>& handed_on);

}  // namespace kiv
