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

enum class Finished { Done, LeftWhole };

// A perch without a record, or one still working, goes whole (a link to a directory goes as a
// link: its target is not the kivery's); others keep their record and spool and lose their
// markers. A record that is there but could not be read says nothing about the perch: it is left
// as it is. A perch without a record may still hold messages that wait (kiv ring makes such a
// perch for its answer; a join killed at its start leaves one): it keeps them, and its spool.
Finished finish_perch(const fs::path& perch, std::string_view id, StopOutcome& outcome) {
  const auto record = load_perch_info(perch);
  if (!record) {
    outcome.failures.push_back("perch " + std::string(id) + " left as it is: " + record.error());
    return Finished::LeftWhole;
  }
  if (*record && (*record)->state != PerchState::Working) {
    clear_perch_markers(perch);
    return Finished::Done;
  }
  if (!*record && holds_waiting_messages(perch)) {
    clear_presence_markers(perch);
    outcome.notes.push_back("perch " + std::string(id) +
                            " has no record but holds waiting messages: they are kept");
    return Finished::Done;
  }
  // Looked at again right before the removal: the entry may have changed since it was listed.
  std::error_code ec;
  if (is_perch_directory(perch)) fs::remove_all(perch, ec);
  return Finished::Done;
}

StopOutcome stop_one(const fs::path& kivery, std::string_view id) {
  // An id that names no perch never becomes a path, and an entry that is no directory is no
  // perch: for both, only the cache lines are dropped.
  auto perch = perch_in(kivery, id);
  if (perch && !is_perch_directory(*perch)) perch.reset();
  StopOutcome outcome{.stopped = {}, .mode = StopMode::Single};
  if (perch) {
    // Without its record stop cannot tell which process to end nor what to keep.
    if (auto record = load_perch_info(*perch); !record) {
      outcome.failures.push_back("perch " + std::string(id) + " left as it is: " + record.error());
      return outcome;
    }
    terminate_perch_process(*perch);
    // A perch whose directory is gone gets no marker: the write simply fails.
    (void)write_perch_marker(*perch, PerchEntry::Poison);
  }
  forget_session_perch(kivery, id);
  if (!perch || finish_perch(*perch, id, outcome) == Finished::Done) {
    outcome.stopped.push_back(std::string(id));
  }
  return outcome;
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
    if (finish_perch(perch.path, perch.id, outcome) == Finished::Done) {
      outcome.stopped.push_back(perch.id);
    }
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
