#include "kiv/inbox.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kWaitStep{100};

InboxMessage from_row(const SpooledMessage& row) {
  const std::chrono::system_clock::time_point created(
      std::chrono::seconds(static_cast<std::int64_t>(row.created_at)));
  return InboxMessage{row.from_id, row.body, utc_timestamp_millis(created), Via::Spool};
}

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
  const fs::path kivery = kivery_dir();
  const fs::path perch = *perch_in(kivery, request.id);
  if (!is_perch_directory(perch)) return unexpected(InboxFailure::NoPerch);

  const auto deadline = std::chrono::steady_clock::now() + request.wait;
  while (std::chrono::steady_clock::now() < deadline &&
         !anything_waiting(request.id, perch, kivery)) {
    std::this_thread::sleep_for(kWaitStep);
  }

  InboxOutcome outcome;
  outcome.id = request.id;
  const InboxListing listing = list_messages(perch_entry(perch, PerchEntry::Inbox));
  for (const auto& name : listing.unreadable) {
    outcome.problems.push_back("inbox file " + name + " holds no message; left in place");
  }
  for (const InboxFile& file : listing.files) {
    if (!request.peek) {
      auto taken = take_message_file(file);
      if (!taken) continue;  // another reader was first
      outcome.taken_files.push_back(*taken);
    }
    outcome.messages.push_back(file.message);
  }
  if (entry_exists(perch_entry(perch, PerchEntry::Spool))) {
    auto rows = waiting_messages(request.id, kivery);
    if (!rows) {
      outcome.problems.push_back("cannot read the spool: " + error_text(rows.error()));
    } else {
      for (const SpooledMessage& row : *rows) {
        if (!request.peek) {
          auto claimed = claim_message(request.id, row.id, kivery);
          if (!claimed) {
            outcome.problems.push_back("cannot take a spooled message: " +
                                       error_text(claimed.error()));
            break;
          }
          if (!*claimed) continue;
        }
        outcome.messages.push_back(from_row(row));
      }
    }
  }
  // Files first and rows after, each in their own order; the stable sort keeps that among
  // messages of the same time.
  std::stable_sort(
      outcome.messages.begin(), outcome.messages.end(),
      [](const InboxMessage& a, const InboxMessage& b) { return a.received_at < b.received_at; });
  return outcome;
}

void finish_inbox(const InboxOutcome& outcome) {
  for (const auto& taken : outcome.taken_files) remove_taken_file(taken);
}

std::string to_json(const InboxOutcome& outcome) {
  using Json = nlohmann::json;
  std::string json = "{\"id\":";
  json += Json(outcome.id).dump(-1, ' ', false, Json::error_handler_t::replace);
  json += ",\"messages\":[";
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    if (i > 0) json += ',';
    json += message_json(outcome.messages[i]);
  }
  json += "]}";
  return json;
}

}  // namespace kiv
