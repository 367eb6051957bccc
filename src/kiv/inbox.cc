#include "kiv/inbox.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "common/files.h"
#include "common/inbox_files.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/platform.h"
#include "common/spool.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kWaitStep{100};

// Whether anything waits, without changing anything.
bool anything_waiting(const std::string& id, const fs::path& perch, const fs::path& kivery) {
  if (!list_messages(perch_entry(perch, PerchEntry::Inbox)).files.empty()) return true;
  if (!entry_exists(perch_entry(perch, PerchEntry::Spool))) return false;
  const auto pending = pending_count(id, kivery);
  return pending && *pending > 0;
}

}  // namespace

Result<InboxOutcome, InboxFailure> inbox_result(const InboxRequest& request) {
  if (!names_perch(request.id)) return unexpected(InboxFailure::NotAPerchId);
  const fs::path kivery = kivery_dir(qor_home());
  const fs::path perch = *perch_in(kivery, request.id);
  if (!is_perch_directory(perch)) return unexpected(InboxFailure::NoPerch);

  const auto deadline = std::chrono::steady_clock::now() + request.wait;
  while (std::chrono::steady_clock::now() < deadline &&
         !anything_waiting(request.id, perch, kivery)) {
    std::this_thread::sleep_for(kWaitStep);
  }

  InboxOutcome outcome;
  outcome.id = request.id;
  outcome.perch = perch;
  const fs::path inbox = perch_entry(perch, PerchEntry::Inbox);
  if (!request.peek) {
    // Before reading, so that a message queued meanwhile marks the spool again.
    std::error_code ec;
    fs::remove(perch_entry(perch, PerchEntry::HasMessages), ec);
    // Messages that a receiver of an older kiv staged but did not publish; while a join holds
    // the perch, it is the one that publishes them.
    if (!holding_process(perch, current_pid())) (void)recover_staged_messages(inbox);
  }
  std::vector<InboxMessage> files;
  const InboxListing listing = list_messages(inbox);
  for (const auto& name : listing.unreadable) {
    outcome.problems.push_back("inbox file " + name + " holds no message; left in place");
  }
  for (const InboxFile& file : listing.files) {
    if (!request.peek) {
      auto taken = take_message_file(file);
      if (!taken) {
        outcome.failure = taken.error();
        break;
      }
      if (!*taken) continue;  // another reader was first
      outcome.taken_files.push_back(**taken);
    }
    files.push_back(file.message);
  }
  std::vector<InboxMessage> rows;
  if (!outcome.failure && entry_exists(perch_entry(perch, PerchEntry::Spool))) {
    auto spooled = request.peek ? messages_after(perch, 0) : claim_waiting(perch);
    if (!spooled) {
      outcome.failure =
          std::string(request.peek ? "cannot read the spool: " : "cannot take from the spool: ") +
          error_text(spooled.error());
    } else {
      for (const SpooledMessage& row : *spooled) {
        if (!request.peek) outcome.taken_rows.push_back(row.id);
        rows.push_back(spooled_inbox_message(row));
      }
    }
  }
  // The rows are in the order they arrived (a queued row's time has whole seconds only, so it is
  // not sorted by time); the files by their time, and the two merged by it.
  std::stable_sort(files.begin(), files.end(), [](const InboxMessage& a, const InboxMessage& b) {
    return a.received_at < b.received_at;
  });
  std::merge(
      files.begin(), files.end(), rows.begin(), rows.end(), std::back_inserter(outcome.messages),
      [](const InboxMessage& a, const InboxMessage& b) { return a.received_at < b.received_at; });
  return outcome;
}

Result<void, std::string> finish_inbox(const InboxOutcome& outcome) {
  for (const auto& taken : outcome.taken_files) remove_taken_file(taken);
  if (outcome.taken_rows.empty()) return {};
  if (auto removed = remove_taken(outcome.perch, outcome.taken_rows); !removed) {
    return unexpected("cannot remove the taken messages from the spool: " +
                      error_text(removed.error()));
  }
  return {};
}

}  // namespace kiv
