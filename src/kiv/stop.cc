#include "kiv/stop.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/records.h"
#include "common/session_cache.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPauseBetweenRounds{500};

// A perch without a readable record, or one still working, goes whole (a link to a directory
// goes as a link: its target is not the kivery's); others keep their record and spool and lose
// their markers.
void finish_perch(const fs::path& perch) {
  const auto record = read_perch_info(perch);
  std::error_code ec;
  if (!record || record->state == PerchState::Working) {
    // Looked at again right before the removal: the entry may have changed since it was listed.
    if (is_perch_directory(perch)) fs::remove_all(perch, ec);
  } else {
    clear_perch_markers(perch);
  }
}

StopOutcome stop_one(const fs::path& kivery, std::string_view id) {
  // An id that names no perch never becomes a path, and an entry that is no directory is no
  // perch: for both, only the cache lines are dropped.
  auto perch = perch_in(kivery, id);
  if (perch && !is_perch_directory(*perch)) perch.reset();
  if (perch) {
    terminate_perch_process(*perch);
    // A perch whose directory is gone gets no marker: the write simply fails.
    (void)write_perch_marker(*perch, PerchEntry::Poison);
  }
  forget_session_perch(kivery, id);
  if (perch) finish_perch(*perch);
  return StopOutcome{.stopped = {std::string(id)}, .mode = StopMode::Single};
}

void terminate_round(const fs::path& kivery) {
  const auto perches = list_perches(kivery);
  if (!perches) return;
  for (const auto& perch : *perches) terminate_perch_process(perch.path);
}

StopOutcome stop_all(const fs::path& kivery) {
  terminate_round(kivery);
  std::this_thread::sleep_for(kPauseBetweenRounds);
  // A second round catches processes recorded after the first one.
  terminate_round(kivery);
  forget_all_sessions(kivery);

  StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
  const auto perches = list_perches(kivery);
  if (!perches) return outcome;
  for (const auto& perch : *perches) {
    finish_perch(perch.path);
    outcome.stopped.push_back(perch.id);
  }
  return outcome;
}

}  // namespace

Result<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all) {
  if (!all && !id) return unexpected(std::string("stop requires an ID or --all"));
  const fs::path kivery = kivery_dir(qor_home());
  return all ? stop_all(kivery) : stop_one(kivery, *id);
}

}  // namespace kiv
