#include "kiv/ring.h"

#include <thread>

#include "common/files.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/text.h"
#include "kiv/send.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLookStep{50};

// Waits for the answer until the deadline: reads only, and claims once a row from the target
// is there.
Result<std::optional<SpooledMessage>, std::string> await_answer(const fs::path& perch,
                                                                const AnswerWait& wait,
                                                                const std::string& target,
                                                                Clock::time_point deadline) {
  for (;;) {
    auto rows = messages_after(perch, wait.after_id);
    if (!rows) return unexpected("cannot read the spool: " + error_text(rows.error()));
    for (const SpooledMessage& row : *rows) {
      if (row.from_id != target) continue;
      auto claimed = claim_answer(perch, wait, target);
      if (!claimed) return unexpected("cannot take the answer: " + error_text(claimed.error()));
      if (*claimed) return std::move(*claimed);
      break;  // another ring to the same target took it: wait for the next
    }
    if (Clock::now() >= deadline) return std::optional<SpooledMessage>();
    std::this_thread::sleep_for(kLookStep);
  }
}

}  // namespace

Result<RingRun, std::string> ring_result(const RingRequest& request) {
  const auto deadline = Clock::now() + request.timeout;
  RingRun run;
  run.outcome.target = request.target;
  const fs::path home = qor_home();
  const fs::path kivery = kivery_dir(home);
  const auto target_perch = perch_in(kivery, request.target);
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

  run.perch = *perch_in(kivery, request.sender);
  run.made_perch = !entry_exists(run.perch);
  // Recorded before the message goes, so that an answer given at once is already the ring's.
  auto wait = begin_answer_wait(run.perch, request.target);
  if (!wait) return unexpected("cannot wait for the answer: " + error_text(wait.error()));
  run.wait = *wait;
  auto sent = send_result(home, request.target, request.sender, request.body);
  if (!sent || sent->status != SendStatus::Sent) {
    (void)end_answer_wait(run.perch, *wait);
    run.wait.reset();
    if (!sent) return unexpected(sent.error());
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
  auto answer = await_answer(run.perch, *wait, request.target, deadline);
  if (!answer) {
    (void)end_answer_wait(run.perch, *wait);
    return unexpected(answer.error());
  }
  if (!*answer) {
    (void)end_answer_wait(run.perch, *wait);
    run.wait.reset();
    run.outcome.status = RingStatus::NoReply;
    return run;
  }
  run.outcome.status = RingStatus::SentAndReplied;
  run.outcome.reply = std::move((*answer)->body);
  run.answer_row = (*answer)->id;
  return run;
}

Result<void, std::string> finish_ring(const RingRun& run) {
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
