#include "kiv/inbox.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/home.h"
#include "common/inbox_files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/spool.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Whether anything waits, without changing anything. A spool where something waits stays held
// in `held` for the take that follows, which then neither opens it again nor makes its
// write-ahead log anew; one where nothing waits is let go while the wait goes on.
bool anything_waiting(const fs::path& perch, std::optional<HeldSpool>& held) {
  if (!list_messages(perch_entry(perch, PerchEntry::Inbox)).files.empty()) return true;
  if (!entry_exists(perch_entry(perch, PerchEntry::Spool))) return false;
  auto spool = hold_spool(perch);
  if (!spool) return true;  // the take says why
  const auto pending = anything_pending(*spool);
  if (!pending || !*pending) return !pending;
  held = std::move(*spool);
  return true;
}

std::string failure_text(const InboxRequest& request, const StorageError& error) {
  return std::string(request.peek ? "cannot read the spool: " : "cannot take from the spool: ") +
         error_text(error);
}

using Entry = std::pair<InboxMessage, InboxOutcome::Taken>;

// The spool rows of the next batch (above outcome.looked_to), each with what was taken for it;
// the outcome records the rows taken, how far the batch looked and whether more wait.
std::vector<Entry> take_rows(InboxOutcome& outcome, const InboxRequest& request) {
  std::vector<Entry> rows;
  auto batch = request.peek ? messages_after(*outcome.spool, outcome.looked_to, request.bound)
                            : claim_waiting(*outcome.spool, outcome.looked_to, request.bound);
  if (!batch) {
    outcome.failure = failure_text(request, batch.error());
    return rows;
  }
  outcome.more = batch->more;
  outcome.looked_to = batch->looked_to;
  for (const SpooledMessage& row : batch->messages) {
    InboxOutcome::Taken taken;
    if (!request.peek) {
      outcome.taken_rows.push_back(row.id);
      taken.row = row.id;
    }
    rows.emplace_back(spooled_inbox_message(row), std::move(taken));
  }
  return rows;
}

}  // namespace

Result<InboxOutcome, InboxFailure> inbox_result(const fs::path& home, const InboxRequest& request) {
  if (!names_perch(request.id)) return unexpected(InboxFailure::NotAPerchId);
  const fs::path kivery = kivery_dir(home);
  const fs::path perch = *perch_dir(kivery, request.id);
  if (!is_perch_directory(perch)) return unexpected(InboxFailure::NoPerch);

  InboxOutcome outcome;
  outcome.id = request.id;
  outcome.perch = perch;
  std::optional<HeldSpool> held;
  if (request.wait.count() > 0) {
    const auto waited = wait_for_arrival(
        perch, std::chrono::steady_clock::now() + request.wait,
        [&] { return anything_waiting(perch, held); }, request.control);
    if (waited == WaitEnd::Cancelled) return outcome;
  }
  const fs::path inbox = perch_entry(perch, PerchEntry::Inbox);
  // Messages that a receiver of an older kiv staged but did not publish; while a join holds the
  // perch, it is the one that publishes them. (The spool's marker stays until the take is done:
  // remove_taken clears it once nothing waits, so a reader that fails leaves it.)
  if (!request.peek && !holding_process(perch, current_pid())) {
    (void)recover_staged_messages(inbox);
  }
  // Each message with what was taken for it, so that a reader can hand on some of them only.
  std::vector<Entry> files;
  const InboxListing listing = list_messages(inbox);
  for (const auto& name : listing.unreadable) {
    outcome.problems.push_back("inbox file " + name + " holds no message; left in place");
  }
  for (const InboxFile& file : listing.files) {
    InboxOutcome::Taken taken;
    if (!request.peek) {
      auto taken_file = take_message_file(file);
      if (!taken_file) {
        outcome.failure = taken_file.error();
        break;
      }
      if (!*taken_file) continue;  // another reader was first
      outcome.taken_files.push_back(**taken_file);
      taken.file = **taken_file;
    }
    files.emplace_back(file.message, std::move(taken));
  }
  std::vector<Entry> rows;
  if (!outcome.failure && entry_exists(perch_entry(perch, PerchEntry::Spool))) {
    auto spool = held ? Result<HeldSpool, StorageError>(std::move(*held)) : hold_spool(perch);
    if (!spool) {
      outcome.failure = failure_text(request, spool.error());
    } else {
      outcome.spool = std::make_shared<HeldSpool>(std::move(*spool));
      rows = take_rows(outcome, request);
    }
  }
  // The rows are in the order they arrived (a queued row's time has whole seconds only, so it is
  // not sorted by time); the files by their time, and the two merged by it.
  const auto earlier = [](const Entry& a, const Entry& b) {
    return a.first.received_at < b.first.received_at;
  };
  std::stable_sort(files.begin(), files.end(), earlier);
  std::vector<Entry> merged;
  std::merge(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()),
             std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()),
             std::back_inserter(merged), earlier);
  for (auto& [message, taken] : merged) {
    outcome.messages.push_back(std::move(message));
    if (!request.peek) outcome.taken_for.push_back(std::move(taken));
  }
  return outcome;
}

InboxOutcome inbox_next(const InboxOutcome& previous, const InboxRequest& request) {
  InboxOutcome outcome;
  outcome.id = previous.id;
  outcome.perch = previous.perch;
  outcome.spool = previous.spool;
  outcome.looked_to = previous.looked_to;
  if (!outcome.spool) return outcome;
  for (auto& [message, taken] : take_rows(outcome, request)) {
    outcome.messages.push_back(std::move(message));
    if (!request.peek) outcome.taken_for.push_back(std::move(taken));
  }
  return outcome;
}

Result<void, std::string> finish_inbox(const InboxOutcome& outcome) {
  for (const auto& taken : outcome.taken_files) remove_taken_file(taken);
  if (outcome.taken_rows.empty()) return {};
  auto removed = outcome.spool ? remove_taken(*outcome.spool, outcome.taken_rows)
                               : remove_taken(outcome.perch, outcome.taken_rows);
  if (!removed) {
    return unexpected("cannot remove the taken messages from the spool: " +
                      error_text(removed.error()));
  }
  return {};
}

Result<void, std::string> release_inbox(const InboxOutcome& outcome) {
  std::optional<std::string> failure;
  for (const auto& taken : outcome.taken_files) {
    if (auto released = release_taken_file(taken); !released && !failure) {
      failure = released.error();
    }
  }
  auto released = outcome.spool ? release_claims(*outcome.spool, outcome.taken_rows)
                                : release_claims(outcome.perch, outcome.taken_rows);
  if (!released && !failure) {
    failure = "cannot give back the taken messages: " + error_text(released.error());
  }
  if (failure) return unexpected(*failure);
  return {};
}

Result<void, std::string> finish_inbox(const InboxOutcome& outcome,
                                       const std::vector<std::size_t>& handed_on) {
  InboxOutcome part;
  part.perch = outcome.perch;
  part.spool = outcome.spool;
  for (const std::size_t i : handed_on) {
    if (i >= outcome.taken_for.size()) continue;
    const auto& taken = outcome.taken_for[i];
    if (taken.file) part.taken_files.push_back(*taken.file);
    if (taken.row) part.taken_rows.push_back(*taken.row);
  }
  return finish_inbox(part);
}

}  // namespace kiv
