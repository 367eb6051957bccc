#include "kiv/stop.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/records.h"
#include "common/registry.h"
#include "common/session_cache.h"
#include "common/signals.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// How long stop waits, once for all the processes it asked to leave, before it ends those that
// still run.
constexpr std::chrono::milliseconds kLeaveWait{1000};
constexpr std::chrono::milliseconds kLeaveLook{10};

constexpr const char* kNeitherIdNorAll = "stop requires an ID or --all";

// A perch's process that stop ends.
struct Stopping {
  std::string id;
  PerchProcess process;
};

// Asks the process of the perch to leave, when one runs; whether one did.
bool ask_perch_to_leave(const fs::path& perch, std::string_view id, std::vector<Stopping>& asked) {
  auto process = running_perch_process(perch);
  if (!process) return false;
  ask_to_leave(process->pid);
  asked.push_back(Stopping{std::string(id), std::move(*process)});
  return true;
}

// Waits, once for all of them and at most kLeaveWait, for the processes asked to leave to end.
void await_leaving(const std::vector<Stopping>& asked) {
  const auto deadline = std::chrono::steady_clock::now() + kLeaveWait;
  const auto any_runs = [&] {
    return std::any_of(asked.begin(), asked.end(),
                       [](const Stopping& s) { return perch_process_runs(s.process); });
  };
  while (any_runs() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLeaveLook);
  }
}

// A join that leaves in order removes its registry row; one that was ended, or any other process,
// leaves its row behind, naming an address whose port anyone may take next: its row goes, while
// it still names that process.
// Read first on a plain connection, which makes nothing: a kivery without a registry gets none,
// and a file there that is no registry is left as it is.
void forget_registered(const fs::path& kivery, const std::vector<Stopping>& stopped) {
  if (stopped.empty()) return;
  const auto rows = read_agents(kivery);
  if (!rows) return;
  for (const auto& s : stopped) {
    const bool registered = std::any_of(rows->begin(), rows->end(), [&](const AgentRow& row) {
      return row.id == s.id && row.pid == s.process.pid;
    });
    if (registered) (void)unregister_agent(s.id, s.process.pid, kivery);
  }
}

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
  auto perch = perch_dir(kivery, id);
  if (perch && !is_perch_directory(*perch)) perch.reset();
  StopOutcome outcome{.stopped = {}, .mode = StopMode::Single};
  if (perch) {
    // Without its record stop cannot tell which process to end nor what to keep.
    if (auto record = load_perch_info(*perch); !record) {
      outcome.failures.push_back("perch " + std::string(id) + " left as it is: " + record.error());
      return outcome;
    }
    std::vector<Stopping> asked;
    if (ask_perch_to_leave(*perch, id, asked)) {
      await_leaving(asked);
      if (perch_process_runs(asked.front().process)) terminate_pid(asked.front().process.pid);
      forget_registered(kivery, asked);
    }
    // A perch whose directory is gone gets no marker: the write simply fails.
    (void)write_perch_marker(*perch, PerchEntry::Poison);
  }
  if (!perch || finish_perch(*perch, id, outcome) == Finished::Done) {
    outcome.stopped.push_back(std::string(id));
  }
  // A perch that stays keeps its session's lines: the session that comes back (a resume) gets
  // the same id, and with it the messages that wait there. Only an id left with no perch is
  // forgotten.
  if (!perch || !is_perch_directory(*perch)) forget_session_perch(kivery, id);
  return outcome;
}

StopOutcome stop_all(const fs::path& kivery) {
  std::vector<Stopping> stopped;
  if (const auto perches = list_perches(kivery)) {
    for (const auto& perch : *perches) ask_perch_to_leave(perch.path, perch.id, stopped);
  }
  await_leaving(stopped);
  // Read afresh: this round also ends a process recorded after the first one.
  if (const auto perches = list_perches(kivery)) {
    for (const auto& perch : *perches) {
      if (auto process = running_perch_process(perch.path)) {
        terminate_pid(process->pid);
        stopped.push_back(Stopping{perch.id, std::move(*process)});
      }
    }
  }
  forget_registered(kivery, stopped);

  StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
  const auto perches = list_perches(kivery);
  // Not "no perches to stop": whatever runs there runs on.
  if (!perches) fatal(perches.error());
  for (const auto& perch : *perches) {
    if (finish_perch(perch.path, perch.id, outcome) == Finished::Done) {
      outcome.stopped.push_back(perch.id);
    }
  }
  // As for one perch: the lines of the perches that stay are kept, the others go.
  forget_sessions_without_perch(kivery);
  return outcome;
}

}  // namespace

Result<StopOutcome, std::string> stop_result(const fs::path& home, const StopRequest& request) {
  if (!request.all && !request.id) return unexpected(std::string(kNeitherIdNorAll));
  const fs::path kivery = kivery_dir(home);
  return request.all ? stop_all(kivery) : stop_one(kivery, *request.id);
}

Result<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all) {
  if (!all && !id) return unexpected(std::string(kNeitherIdNorAll));
  return stop_result(
      qor_home(),
      StopRequest{.id = id ? std::optional<std::string>(*id) : std::nullopt, .all = all});
}

}  // namespace kiv
