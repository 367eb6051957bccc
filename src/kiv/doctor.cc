#include "kiv/doctor.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/environment.h"
#include "common/fatal.h"
#include "common/files.h"
#include "common/git.h"
#include "common/home.h"
#include "common/hub.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/records.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/tcp.h"
#include "common/text.h"
#include "common/tracked.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProbeLimit{200};
constexpr std::uint64_t kSpoolMessageLimit = 100;
constexpr std::uint64_t kSpoolLengthLimit = 512000;
constexpr std::string_view kPidPrefix = ".morvik-wrapper-";
constexpr std::string_view kPidSuffix = ".pid";

void bump(std::uint32_t& counter) {
  if (counter == std::numeric_limits<std::uint32_t>::max()) {
    fatal("Doctor check counter overflow");
  }
  ++counter;
}

// Deletes one file for a repair. A file that is already gone counts as removed; otherwise the
// reason it is still there.
std::optional<std::string> remove_failure(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec || !entry_exists(path)) return std::nullopt;
  return ec.message();
}

std::string entry_name(const fs::directory_entry& entry) {
  return path_text(entry.path().filename());
}

// length / 1024 with no decimal places, rounded to nearest with ties to even.
std::string kilobytes(std::uint64_t length) {
  std::uint64_t whole = length / 1024;
  const std::uint64_t rest = length % 1024;
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return std::to_string(whole);
}

std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeStateKind::Clean:
      return "clean";
    case WorktreeStateKind::Dirty:
      return "dirty (" + std::to_string(state.count) + " modified)";
    case WorktreeStateKind::Local:
      return std::to_string(state.count) + " local";
  }
  return "clean";
}

CheckRow unread_registry_row(const RegistryReadError& error) {
  switch (error.reason) {
    case RegistryUnread::NoDatabase:
      return {"registry", "no registry database (normal if never used TCP)", CheckStatus::Pass};
    case RegistryUnread::CannotOpen:
      break;
    case RegistryUnread::NoAgentsTable:
      return {"registry", "empty registry (no agents table)", CheckStatus::Pass};
  }
  return {"registry", "cannot open registry: " + error.error.message, CheckStatus::Fail};
}

bool reachable(const std::string& address) {
  auto parsed = parse_socket_address(address);
  if (!parsed) parsed = parse_socket_address("127.0.0.1:0");
  return parsed && tcp_connect(*parsed, kProbeLimit).has_value();
}

}  // namespace

const char* status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  return "fail";
}

DoctorOutcome to_doctor_outcome(const std::vector<CheckRow>& rows) {
  DoctorOutcome outcome;
  outcome.checks.reserve(rows.size());
  for (const auto& row : rows) {
    switch (row.status) {
      case CheckStatus::Pass:
        bump(outcome.pass_count);
        break;
      case CheckStatus::Warn:
        bump(outcome.warn_count);
        break;
      case CheckStatus::Fail:
        bump(outcome.fail_count);
        break;
    }
    outcome.checks.push_back(DoctorCheck{row.name, status_text(row.status), row.detail});
  }
  return outcome;
}

CheckRow check_home_layout(const fs::path& home, bool fix) {
  const std::pair<const char*, fs::path> expected[] = {
      {"kivery", kivery_in(home)},           {"morviks/tracked", tracked_in(home)},
      {"pulses", pulses_in(home)},           {"status", status_in(home)},
      {"logs_latest", logs_latest_in(home)},
  };
  std::string missing;
  for (const auto& [shown, path] : expected) {
    if (entry_exists(path)) continue;
    if (!missing.empty()) missing += ", ";
    missing += shown;
  }
  std::vector<std::string> findings;
  CheckStatus status = CheckStatus::Pass;
  bool repairable = false;
  if (!missing.empty()) {
    findings.push_back("missing: " + missing);
    status = CheckStatus::Fail;
  }
  // What other users could change, which every command refuses to use. Not repaired here: who
  // else has a hand in the home is for its user to decide.
  const fs::path registry = registry_in(kivery_in(home));
  if (auto refused = untrusted_entries({home, kivery_in(home)}, &registry)) {
    findings.push_back(*refused);
  }
  for (const auto& perch : list_perches(kivery_in(home)).value_or(std::vector<PerchDir>{})) {
    const fs::path spool = perch_entry(perch.path, PerchEntry::Spool);
    if (auto refused = untrusted_entries({perch.path}, &spool)) findings.push_back(*refused);
  }
  if (findings.size() > (missing.empty() ? 0u : 1u)) status = CheckStatus::Fail;
  // The kivery's own files, which an id that once named them could have made directories of:
  // nothing else can use them then. What such a directory holds was addressed to no perch.
  const fs::path kivery = kivery_in(home);
  for (const fs::path& own : {registry_in(kivery), session_cache_in(kivery)}) {
    std::error_code ec;
    if (!fs::is_directory(own, ec)) continue;
    const std::string shown = path_text(own.filename());
    if (!fix) {
      findings.push_back(shown + " is a directory (run --fix to remove it)");
      status = CheckStatus::Fail;
      repairable = true;
      continue;
    }
    fs::remove_all(own, ec);
    if (ec && entry_exists(own)) {
      findings.push_back(shown + " is a directory -- could not remove: " + ec.message());
      status = CheckStatus::Fail;
    } else {
      findings.push_back(shown + " was a directory -- removed");
      if (status == CheckStatus::Pass) status = CheckStatus::Warn;
    }
  }
  if (findings.empty()) {
    return {"qor layout", "all subdirectories present at " + path_text(home), CheckStatus::Pass};
  }
  std::string detail;
  for (const auto& finding : findings) detail += (detail.empty() ? "" : "; ") + finding;
  return {"qor layout", detail, status, repairable};
}

CheckRow check_env_vars() {
  std::string missing;
  for (const char* name : {"KIV", "LIVE"}) {
    if (read_env(name).text) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string("$") + name;
  }
  if (missing.empty()) return {"env vars", "$KIV and $LIVE both set", CheckStatus::Pass};
  return {"env vars",
          "missing: " + missing + " (restart Claude Code to re-run the SessionStart hook)",
          CheckStatus::Warn};
}

// The environment's hub rows, beside the env vars row: none without a hub; else whether the hub
// is reachable, who it took this user for, whether JetStream is on and how far its clock is from
// this machine's, or the one row that says why the settings are refused or it cannot be reached.
std::vector<CheckRow> check_hub(const fs::path& home) {
  auto settings = hub_settings_from_environment();
  if (!settings) return {{"hub", settings.error(), CheckStatus::Fail}};
  if (!*settings) return {};
  std::vector<CheckRow> rows;
  for (auto& row : probe_hub(**settings, home)) {
    rows.push_back({row.name, std::move(row.detail),
                    row.ok     ? CheckStatus::Pass
                    : row.warn ? CheckStatus::Warn
                               : CheckStatus::Fail});
  }
  return rows;
}

// The row of the files that joins killed while they wrote their record or markers left in the
// perch, if any; with `fix` they are removed. A file whose writer still runs is one a join
// writes now (or a process that took over the pid wrote none): the next join of the perch
// removes it if it is left.
std::optional<CheckRow> join_leftovers(const PerchDir& perch, bool fix) {
  std::uint64_t left = 0;
  std::optional<std::string> failure;
  for (const auto& file : join_replacement_files(perch.path)) {
    if (file.writer && is_pid_alive(*file.writer)) continue;
    ++left;
    if (!fix) continue;
    if (auto failed = remove_failure(file.path)) failure = std::move(failed);
  }
  if (left == 0) return std::nullopt;
  CheckRow row{
      "perch:" + perch.id,
      std::to_string(left) + " temporary file" + (left == 1 ? "" : "s") + " of a killed join",
      CheckStatus::Warn, !fix};
  if (fix) row.detail += failure ? " -- could not remove: " + *failure : " -- removed";
  return row;
}

std::vector<CheckRow> check_stale_perches(const fs::path& kivery, bool fix) {
  const auto perches = list_perches(kivery);
  if (!perches) return {{"stale perches", perches.error(), CheckStatus::Fail}};
  std::vector<CheckRow> rows;
  std::uint64_t active = 0;
  for (const auto& perch : *perches) {
    if (auto leftovers = join_leftovers(perch, fix)) rows.push_back(std::move(*leftovers));
    const ReadyMarker marker = ready_marker(perch.path);
    if (marker == ReadyMarker::Absent) continue;
    if (marker == ReadyMarker::Backed) {
      ++active;
      continue;
    }
    CheckRow row{"perch:" + perch.id, "stale (pid + parent_pid dead)", CheckStatus::Warn, !fix};
    if (fix) {
      const auto failure = remove_failure(perch_entry(perch.path, PerchEntry::Ready));
      row.detail = failure ? "stale -- could not remove ready file: " + *failure
                           : "stale -- removed ready file";
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    rows.push_back(
        {"stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::Pass});
  }
  return rows;
}

CheckRow check_registry(const fs::path& kivery, bool fix) {
  const auto registered = read_agents(kivery);  // its connection is closed again already
  if (!registered) return unread_registry_row(registered.error());
  if (registered->empty()) return {"registry", "no entries", CheckStatus::Pass};

  std::uint64_t healthy = 0, stale = 0;
  for (const auto& row : *registered) {
    const bool alive = is_pid_alive(row.pid);
    const bool answers = reachable(row.address);  // probed even when the process is gone
    if (alive && answers) {
      ++healthy;
    } else {
      ++stale;
    }
  }
  const std::string counts =
      std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (fix && stale > 0) {
    if (auto swept = sweep_dead(kivery); !swept) {
      return {"registry", counts + " -- could not clean: " + error_text(swept.error()),
              CheckStatus::Warn};
    }
    return {"registry", counts + " -- cleaned", CheckStatus::Warn};
  }
  if (stale > 0) return {"registry", counts, CheckStatus::Warn, true};
  return {"registry", std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass};
}

std::vector<CheckRow> check_pid_files(const fs::path& status, bool fix) {
  const auto entries = list_directory(status);
  if (!entries) return {};
  std::vector<CheckRow> rows;
  std::uint64_t alive = 0;
  for (const auto& entry : *entries) {
    const std::string name = entry_name(entry);
    if (!name.starts_with(kPidPrefix) || !name.ends_with(kPidSuffix)) continue;
    const auto text = read_file(entry.path());
    if (!text) continue;
    const auto pid = parse_wrapper_pid(*text);
    if (!pid) continue;
    if (is_recorded_pid_alive(*pid, entry.path())) {
      ++alive;
      continue;
    }
    CheckRow row{"pid:" + name, "dead pid " + std::to_string(*pid), CheckStatus::Warn, !fix};
    if (fix) {
      const auto failure = remove_failure(entry.path());
      row.detail += failure ? " -- could not remove: " + *failure : " -- removed";
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    rows.push_back(
        {"pid files", std::to_string(alive) + " wrapper pid files, all alive", CheckStatus::Pass});
  }
  return rows;
}

std::vector<CheckRow> check_spool_capacity(const fs::path& kivery) {
  const auto perches = list_perches(kivery);
  if (!perches) return {};
  std::vector<CheckRow> rows;
  for (const auto& perch : *perches) {
    // A name that is not valid text has no id of its own: its row would name another perch.
    if (!perch.exact_id) continue;
    const auto capacity = spool_capacity(perch.path);
    if (!capacity) continue;
    if (capacity->message_count <= kSpoolMessageLimit &&
        capacity->total_body_length <= kSpoolLengthLimit) {
      continue;
    }
    rows.push_back({"spool:" + perch.id,
                    std::to_string(capacity->message_count) + " messages, " +
                        kilobytes(capacity->total_body_length) + "KB -- consider draining",
                    CheckStatus::Warn});
  }
  if (rows.empty())
    rows.push_back({"spool capacity", "all spools within limits", CheckStatus::Pass});
  return rows;
}

std::vector<CheckRow> check_tracked_state(const fs::path& home, bool fix) {
  const TrackedStatus status = inspect_tracked(home);
  if (status.git_missing) {
    return {{"tracked",
             "git missing -- tracked-dir not versioned (commune/signoff still functional)",
             CheckStatus::Fail}};
  }
  if (!status.seed_initialized) {
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
             CheckStatus::Pass}};
  }
  const fs::path tracked = tracked_in(home);
  const std::string seed = path_text(seed_in(tracked));
  std::vector<CheckRow> rows;
  for (const auto& worktree : status.worktrees) {
    if (worktree.kind == WorktreeKind::Seed) {
      rows.push_back({"tracked", "seed initialized at " + seed, CheckStatus::Pass});
      continue;
    }
    const bool agent = worktree.kind == WorktreeKind::Agent;
    rows.push_back(
        {std::string("tracked:") + (agent ? "agent" : "project") + ":" + worktree.id,
         worktree.id + " \u2192 " + worktree.branch + " \u2192 " + state_text(worktree.state),
         worktree.state.kind == WorktreeStateKind::Dirty ? CheckStatus::Warn : CheckStatus::Pass});
    if (!agent) continue;
    const auto summary = load_tracked_summary(home, worktree.id);
    const auto record = tracked_agent_info_in(tracked, worktree.id);
    if (!summary || !record) continue;
    rows.push_back({"tracked",
                    "  last_started=" + summary->last_started +
                        ", last_machine=" + summary->last_machine +
                        ", last_project=" + summary->last_project.value_or("-"),
                    CheckStatus::Pass});
    rows.push_back({"tracked", "  path=" + path_text(*record), CheckStatus::Pass});
  }
  for (const auto& orphan : status.orphans) {
    rows.push_back({"tracked",
                    "orphan worktree at seed/worktrees/" + orphan + " (run --fix to prune)",
                    CheckStatus::Warn, !fix});
  }
  if (fix && !status.orphans.empty()) {
    auto pruned = run_git({"-C", seed, "worktree", "prune", "--expire=now"}, kGitLimit);
    if (pruned) {
      rows.push_back({"tracked",
                      "pruned " + std::to_string(status.orphans.size()) + " orphan worktree(s)",
                      CheckStatus::Pass});
    } else {
      rows.push_back(
          {"tracked", "prune failed: " + git_error_text(pruned.error()), CheckStatus::Warn});
    }
  }
  return rows;
}

DoctorReport doctor_report(const fs::path& home, bool fix) {
  DoctorReport report;
  std::vector<CheckRow>& rows = report.rows;
  const auto append = [&rows](std::vector<CheckRow> more) {
    for (auto& row : more) rows.push_back(std::move(row));
  };
  rows.push_back(check_home_layout(home, fix));
  rows.push_back(check_env_vars());
  append(check_hub(home));
  const fs::path kivery = kivery_dir(home);
  append(check_stale_perches(kivery, fix));
  rows.push_back(check_registry(kivery, fix));
  append(check_pid_files(status_dir(home), fix));
  append(check_spool_capacity(kivery));
  append(check_tracked_state(home, fix));
  report.outcome = to_doctor_outcome(rows);
  return report;
}

DoctorOutcome doctor_result(bool fix) {
  return doctor_report(qor_home(), fix).outcome;
}

}  // namespace kiv
