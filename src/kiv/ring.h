#pragma once
// The ring command: send a message (the question, with a message id of its own) to a perch and
// wait for its answer: the first message from that perch that reaches the ringer's own perch
// after the ring was sent and that names the question as the one it answers, or names none.
// An answer that names another question is never taken: it stays for kiv inbox, as does an
// answer that comes after its ring has ended. While a ring waits, the messages it would take are
// left to it by every other reader of the perch (kiv inbox); every other message stays for them.
// Two rings to the same target whose answers name no question take them in the order they
// arrive, each the first one it finds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/outcomes.h"
#include "common/perch_wait.h"
#include "common/result.h"
#include "common/spool.h"

namespace kiv {

struct RingRequest {
  std::string target;
  std::string sender;  // the ringer's perch id: names a perch and is not the target
  std::string body;
  std::string in_reply_to = {};  // the question this ring itself answers, if any: a message id
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  WaitControl control{};  // a cancelled wait ends as one that timed out (NoReply)
};

struct RingRun {
  RingOutcome outcome;
  // The question's message id, which the answer names; empty when nothing was sent.
  std::string question_id;
  // The ringer had no perch: its directory and spool were made so that an answer can land.
  bool made_perch = false;
  // The wait for the answer was cancelled (the outcome is NoReply); an answer that comes later
  // stays for the inbox.
  bool cancelled = false;
  // What finish_ring removes once the outcome has been written out: the answer's row (a ring
  // that dies before that leaves the answer for the inbox) and the ring's wait.
  std::filesystem::path perch;
  std::optional<std::int64_t> answer_row;
  std::optional<AnswerWait> wait;
  // The ringer's spool, held from the start of the wait to finish_ring: one connection for the
  // whole ring. None once nothing is left to finish.
  std::shared_ptr<HeldSpool> spool;
};

// Why a ring failed, and whether its question had gone to the target by then: a question that
// was sent must not be sent again.
struct RingFailure {
  std::string message;  // a storage error's text, or the refusal of the message
  bool question_sent = false;
};

// Checks the message as send does (check_message of delivery.h) before anything else: a refusal
// is the failure, and NoPerch and EmptyMessage are given before the ringer's perch is made or a
// wait recorded. Otherwise sends the question on `home` (found by the caller); when the target
// was live, waits up to `timeout` for its answer: SentAndReplied with the answer's body, or
// NoReply (also when the wait was cancelled). Queued: the message waits in the target's spool
// and no answer is awaited. The failure: nothing was sent, or the answer could not be read after
// the question was sent (its message then says so).
Result<RingRun, RingFailure> ring_result(const std::filesystem::path& home,
                                         const RingRequest& request);

// Takes the answer out of the ringer's spool and ends the wait; the error's text when that fails
// (the answer may then be shown again by the inbox).
Result<void, std::string> finish_ring(const RingRun& run);

}  // namespace kiv
