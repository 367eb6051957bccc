#include "kiv/ring.h"

#include "common/delivery.h"
#include "common/files.h"
#include "common/home.h"
#include "common/hub.h"
#include "common/message_id.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/perch_wait.h"
#include "common/spool.h"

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
Result<Awaited, std::string> await_answer(const fs::path& perch, HeldSpool& spool, AnswerWait& wait,
                                          const std::string& target, Clock::time_point deadline,
                                          const WaitControl& control) {
  Awaited awaited;
  std::optional<std::string> failure;
  // Looked at only when something landed, so the answer is claimed straight away: none while it
  // has not come (or another ring to the same target took it first).
  const auto answered = [&] {
    if (file_has_moved(spool.db)) {
      // The ringer's perch went while the ring waited (a stop of a perch without a record): its
      // spool is made anew, where an answer lands now, with the wait recorded in it again.
      auto again = hold_spool(perch);
      auto rewait = again ? begin_answer_wait(*again, target, wait.question_id)
                          : Result<AnswerWait, StorageError>(unexpected(again.error()));
      if (!rewait) {
        failure = "cannot wait for the answer: " + error_text(rewait.error());
        return true;
      }
      spool = std::move(*again);
      wait = *rewait;
    }
    auto claimed = claim_answer(spool, wait, target);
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

// What the wait for the answer to a question that went came to, into `run`: the answer (its
// spool kept with the run, for finish_ring to remove it), no reply, or the failure, whose answer
// still comes to the inbox.
Result<void, RingFailure> settle_ring(RingRun& run, HeldSpool& spool, const AnswerWait& wait,
                                      Result<Awaited, std::string> awaited,
                                      const std::string& target) {
  run.wait = wait;
  if (!awaited) {
    (void)end_answer_wait(spool, wait);
    return unexpected(RingFailure{.message = "the question was sent to " + target + ", but " +
                                             awaited.error() +
                                             "; its answer, when it comes, waits in the inbox",
                                  .question_sent = true});
  }
  if (!awaited->answer) {
    (void)end_answer_wait(spool, wait);
    run.wait.reset();
    run.outcome.status = RingStatus::NoReply;
    run.cancelled = awaited->cancelled;
    return {};
  }
  run.spool = std::make_shared<HeldSpool>(std::move(spool));
  run.outcome.status = RingStatus::SentAndReplied;
  run.outcome.reply = std::move(awaited->answer->body);
  run.answer_row = awaited->answer->id;
  return {};
}

// With a hub, a ring to a perch that no join here holds goes through the hub when the hub knows
// it: the ringer's perch is held on the hub while the ring waits (unless a join here holds it
// already and takes its messages), so that the answer comes from the hub into its spool. False
// when the ring goes on here: no hub, a target live here, or one the hub does not know.
Result<bool, RingFailure> ring_through_hub(const fs::path& home, const fs::path& kivery,
                                           const RingRequest& request, CheckedMessage& checked,
                                           Clock::time_point deadline, RingRun& run) {
  auto settings = hub_settings_from_environment();
  if (!settings) return unexpected(RingFailure{settings.error()});
  if (!*settings || checked.addressing == Addressing::Live) return false;
  const auto ringer = perch_dir(kivery, request.sender);
  if (!ringer) {
    return unexpected(RingFailure{"a ring needs the ringer's perch id: the answer comes there"});
  }
  const bool made_perch = !entry_exists(*ringer);
  checked.refs.message_id = new_message_id();
  auto opened = hold_spool(*ringer);
  if (!opened) {
    return unexpected(RingFailure{"cannot wait for the answer: " + error_text(opened.error())});
  }
  HeldSpool& spool = *opened;
  auto wait = begin_answer_wait(spool, request.target, checked.refs.message_id);
  if (!wait) {
    return unexpected(RingFailure{"cannot wait for the answer: " + error_text(wait.error())});
  }
  std::optional<HubHold> hold;
  if (!is_perch_online(kivery, request.sender)) {
    auto held = hold_on_hub(home, request.sender, *ringer);
    if (!held) {
      (void)end_answer_wait(spool, *wait);
      return unexpected(RingFailure{"cannot wait for the answer: " + held.error()});
    }
    hold = std::move(*held);
  }
  const auto release = [&] {
    if (hold) leave_hub(*hold);
  };
  auto offered = offer_to_hub(home, checked);
  if (!offered || !*offered) {
    release();
    (void)end_answer_wait(spool, *wait);
    if (!offered) return unexpected(RingFailure{offered.error()});
    checked.refs.message_id.clear();
    return false;
  }
  run.perch = *ringer;
  run.made_perch = made_perch;
  run.wait = *wait;
  run.question_id = checked.refs.message_id;
  if (**offered != Addressing::Live) {
    release();
    (void)end_answer_wait(spool, *wait);
    run.wait.reset();
    run.outcome.status =
        **offered == Addressing::Waiting ? RingStatus::Queued : RingStatus::EmptyMessage;
    return true;
  }
  auto awaited = await_answer(run.perch, spool, *wait, request.target, deadline, request.control);
  // The answer, once it came, is in the spool: the hold is no longer needed for it.
  release();
  if (auto settled = settle_ring(run, spool, *wait, std::move(awaited), request.target); !settled) {
    return unexpected(settled.error());
  }
  return true;
}

}  // namespace

Result<RingRun, RingFailure> ring_result(const fs::path& home, const RingRequest& request) {
  const auto deadline = Clock::now() + request.timeout;
  // Send's checks come first: what they refuse or find is given before the ringer's perch is
  // made or a wait recorded.
  auto checked = check_message(kivery_in(home), request.target, request.sender, request.body,
                               MessageRefs{.message_id = {}, .in_reply_to = request.in_reply_to});
  if (!checked) return unexpected(RingFailure{checked.error()});
  const fs::path kivery = kivery_dir(home);
  RingRun run;
  run.outcome.target = request.target;
  if (auto through_hub = ring_through_hub(home, kivery, request, *checked, deadline, run);
      !through_hub) {
    return unexpected(through_hub.error());
  } else if (*through_hub) {
    return run;
  }
  switch (checked->addressing) {
    case Addressing::NoPerch:
      run.outcome.status = RingStatus::NoPerch;
      return run;
    case Addressing::EmptyMessage:
      run.outcome.status = RingStatus::EmptyMessage;
      return run;
    case Addressing::Live:
    case Addressing::Waiting:
      break;
  }
  const auto ringer = perch_dir(kivery, request.sender);
  if (!ringer) {
    return unexpected(RingFailure{"a ring needs the ringer's perch id: the answer comes there"});
  }
  run.perch = *ringer;
  run.made_perch = !entry_exists(run.perch);
  // Recorded before the message goes, so that an answer given at once is already the ring's.
  checked->refs.message_id = new_message_id();
  auto held = hold_spool(run.perch);
  if (!held) {
    return unexpected(RingFailure{"cannot wait for the answer: " + error_text(held.error())});
  }
  HeldSpool& spool = *held;
  auto wait = begin_answer_wait(spool, request.target, checked->refs.message_id);
  if (!wait) {
    return unexpected(RingFailure{"cannot wait for the answer: " + error_text(wait.error())});
  }
  run.wait = *wait;
  if (auto delivered = deliver_message(kivery, *checked); !delivered) {
    (void)end_answer_wait(spool, *wait);
    return unexpected(RingFailure{delivered.error()});
  }
  run.question_id = checked->refs.message_id;
  if (checked->addressing == Addressing::Waiting) {
    (void)end_answer_wait(spool, *wait);
    run.wait.reset();
    run.outcome.status = RingStatus::Queued;
    return run;
  }
  auto awaited = await_answer(run.perch, spool, *wait, request.target, deadline, request.control);
  if (auto settled = settle_ring(run, spool, *wait, std::move(awaited), request.target); !settled) {
    return unexpected(settled.error());
  }
  return run;
}

Result<void, std::string> finish_ring(const RingRun& run) {
  if (run.answer_row && run.wait) {
    auto finished = run.spool ? finish_answer_wait(*run.spool, *run.wait, *run.answer_row)
                              : finish_answer_wait(run.perch, *run.wait, *run.answer_row);
    if (!finished) {
      return unexpected("cannot remove the answer from the spool: " + error_text(finished.error()));
    }
    return {};
  }
  if (run.answer_row) {
    auto removed = run.spool ? remove_taken(*run.spool, {*run.answer_row})
                             : remove_taken(run.perch, {*run.answer_row});
    if (!removed) {
      return unexpected("cannot remove the answer from the spool: " + error_text(removed.error()));
    }
  }
  if (run.wait) {
    auto ended =
        run.spool ? end_answer_wait(*run.spool, *run.wait) : end_answer_wait(run.perch, *run.wait);
    if (!ended) return unexpected("cannot end the wait: " + error_text(ended.error()));
  }
  return {};
}

}  // namespace kiv
