#include "kiv/ring.h"

#include "common/files.h"
#include "common/home.h"
#include "common/message_id.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/text.h"
#include "kiv/send.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the wait for the answer came to: the answer, none (the time passed, or the wait was
// cancelled), or the error's text.
struct Awaited {
  std::optional<SpooledMessage> answer;
  bool cancelled = false;
};

// Waits for the answer until the deadline.
Result<Awaited, std::string> await_answer(const fs::path& perch, const AnswerWait& wait,
                                          const std::string& target, Clock::time_point deadline,
                                          const WaitControl& control) {
  Awaited awaited;
  std::optional<std::string> failure;
  // Looked at only when something landed, so the answer is claimed straight away: none while it
  // has not come (or another ring to the same target took it first).
  const auto answered = [&] {
    auto claimed = claim_answer(perch, wait, target);
    if (!claimed) {
      failure = "cannot take the answer: " + error_text(claimed.error());
      return true;
    }
    awaited.answer = std::move(*claimed);
    return awaited.answer.has_value();
  };
  awaited.cancelled = wait_for_arrival(perch, deadline, answered, control) == WaitEnd::Cancelled;
  if (failure) return unexpected(*failure);
  return awaited;
}

}  // namespace

Result<RingRun, RingFailure> ring_result(const RingRequest& request) {
  const auto deadline = Clock::now() + request.timeout;
  RingRun run;
  run.outcome.target = request.target;
  const fs::path home = qor_home();
  const fs::path kivery = kivery_dir(home);
  const auto target_perch = perch_dir(kivery, request.target);
  // The outcomes that send gives before it writes anything, given before the ringer's perch is
  // made or a wait recorded.
  if (!(target_perch && is_online(*target_perch)) &&
      !(target_perch && entry_exists(*target_perch))) {
    run.outcome.status = RingStatus::NoPerch;
    return run;
  }
  if (request.body.find('\0') == std::string::npos &&
      trim_unicode(lossy_utf8(request.body)).empty()) {
    run.outcome.status = RingStatus::EmptyMessage;
    return run;
  }
  if (!request.in_reply_to.empty() && !is_message_id(request.in_reply_to)) {
    return unexpected(RingFailure{message_id_refusal(request.in_reply_to)});
  }

  run.perch = *perch_dir(kivery, request.sender);
  run.made_perch = !entry_exists(run.perch);
  // Recorded before the message goes, so that an answer given at once is already the ring's.
  const std::string question_id = new_message_id();
  auto wait = begin_answer_wait(run.perch, request.target, question_id);
  if (!wait) {
    return unexpected(RingFailure{"cannot wait for the answer: " + error_text(wait.error())});
  }
  run.wait = *wait;
  auto sent = send_result(home, request.target, request.sender, request.body,
                          MessageRefs{question_id, request.in_reply_to});
  if (sent) run.question_id = question_id;
  if (!sent || sent->status != SendStatus::Sent) {
    (void)end_answer_wait(run.perch, *wait);
    run.wait.reset();
    if (!sent) return unexpected(RingFailure{sent.error()});
    switch (sent->status) {
      case SendStatus::Queued:
        run.outcome.status = RingStatus::Queued;
        break;
      case SendStatus::EmptyMessage:
        run.outcome.status = RingStatus::EmptyMessage;
        break;
      default:
        run.outcome.status = RingStatus::NoPerch;
    }
    return run;
  }
  auto awaited = await_answer(run.perch, *wait, request.target, deadline, request.control);
  if (!awaited) {
    (void)end_answer_wait(run.perch, *wait);
    return unexpected(RingFailure{.message = "the question was sent to " + request.target +
                                             ", but " + awaited.error() +
                                             "; its answer, when it comes, waits in the inbox",
                                  .question_sent = true});
  }
  if (!awaited->answer) {
    (void)end_answer_wait(run.perch, *wait);
    run.wait.reset();
    run.outcome.status = RingStatus::NoReply;
    run.cancelled = awaited->cancelled;
    return run;
  }
  run.outcome.status = RingStatus::SentAndReplied;
  run.outcome.reply = std::move(awaited->answer->body);
  run.answer_row = awaited->answer->id;
  return run;
}

Result<void, std::string> finish_ring(const RingRun& run) {
  if (run.answer_row && run.wait) {
    if (auto finished = finish_answer_wait(run.perch, *run.wait, *run.answer_row); !finished) {
      return unexpected("cannot remove the answer from the spool: " + error_text(finished.error()));
    }
    return {};
  }
  if (run.answer_row) {
    if (auto removed = remove_taken(run.perch, {*run.answer_row}); !removed) {
      return unexpected("cannot remove the answer from the spool: " + error_text(removed.error()));
    }
  }
  if (run.wait) {
    if (auto ended = end_answer_wait(run.perch, *run.wait); !ended) {
      return unexpected("cannot end the wait: " + error_text(ended.error()));
    }
  }
  return {};
}

}  // namespace kiv
