#include "kiv/doctor.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/fatal.h"
#include "common/files.h"
#include "common/git.h"
#include "common/kivery.h"
#include "common/platform.h"
#include "common/records.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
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

// The entries of a directory in the order the file system gives them; an entry that cannot be
// read ends the walk early rather than looping on it. None when the directory cannot be opened.
std::optional<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

bool is_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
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

struct RegistryRow {
  std::string address;
  std::uint32_t pid = 0;
};

// The registry's rows, or the row the check returns when it cannot read them.
std::variant<std::vector<RegistryRow>, CheckRow> read_registry(const fs::path& file) {
  auto db = open_database(file);
  if (!db) {
    return CheckRow{"registry", "cannot open registry: " + db.error().message, CheckStatus::Fail};
  }
  auto statement = prepare(*db, "SELECT id, address, pid FROM agents");
  if (!statement) {
    return CheckRow{"registry", "empty registry (no agents table)", CheckStatus::Pass};
  }
  std::vector<RegistryRow> rows;
  for (;;) {
    auto more = step(*statement);
    if (!more || !*more) break;  // a failing query counts as no further rows
    const auto id = column_text(*statement, 0);
    auto address = column_text(*statement, 1);
    const auto pid = column_int64(*statement, 2);
    if (!id || !address || !pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) {
      continue;
    }
    rows.push_back(RegistryRow{std::move(*address), static_cast<std::uint32_t>(*pid)});
  }
  return rows;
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

CheckRow check_home_layout() {
  const fs::path home = qor_home();
  std::string missing;
  for (const char* relative : {"kivery", "morviks/tracked", "pulses", "status", "logs_latest"}) {
    if (entry_exists(home / fs::path(relative).make_preferred())) continue;
    if (!missing.empty()) missing += ", ";
    missing += relative;
  }
  if (missing.empty()) {
    return {"qor layout", "all subdirectories present at " + path_text(home), CheckStatus::Pass};
  }
  return {"qor layout", "missing: " + missing, CheckStatus::Fail};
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

std::vector<CheckRow> check_stale_perches(bool fix) {
  const auto entries = list_dir(kivery_dir());
  if (!entries) return {{"stale perches", "could not read kivery directory", CheckStatus::Warn}};
  std::vector<CheckRow> rows;
  std::uint64_t active = 0;
  for (const auto& entry : *entries) {
    const fs::path ready = entry.path() / "ready";
    if (!is_dir(entry) || !entry_exists(ready)) continue;
    const fs::path record = entry.path() / "info.json";
    const auto pid = read_perch_pid(entry.path());
    const auto parent = read_perch_parent_pid(entry.path());
    if ((pid && is_recorded_pid_alive(*pid, record)) ||
        (parent && is_recorded_pid_alive(*parent, record))) {
      ++active;
      continue;
    }
    std::string detail = "stale (pid + parent_pid dead)";
    if (fix) {
      const auto failure = remove_failure(ready);
      detail = failure ? "stale -- could not remove ready file: " + *failure
                       : "stale -- removed ready file";
    }
    rows.push_back({"perch:" + entry_name(entry), std::move(detail), CheckStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back(
        {"stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::Pass});
  }
  return rows;
}

CheckRow check_registry(bool fix) {
  const fs::path kivery = kivery_dir();
  const fs::path file = kivery / ".registry";
  if (!entry_exists(file)) {
    return {"registry", "no registry database (normal if never used TCP)", CheckStatus::Pass};
  }
  auto read = read_registry(file);  // the connection is closed again when this returns
  if (auto* row = std::get_if<CheckRow>(&read)) return std::move(*row);
  const auto& registered = std::get<std::vector<RegistryRow>>(read);
  if (registered.empty()) return {"registry", "no entries", CheckStatus::Pass};

  std::uint64_t healthy = 0, stale = 0;
  for (const auto& row : registered) {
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
  if (stale > 0) return {"registry", counts, CheckStatus::Warn};
  return {"registry", std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass};
}

std::vector<CheckRow> check_pid_files(bool fix) {
  const auto entries = list_dir(status_dir());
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
    std::string detail = "dead pid " + std::to_string(*pid);
    if (fix) {
      const auto failure = remove_failure(entry.path());
      detail += failure ? " -- could not remove: " + *failure : " -- removed";
    }
    rows.push_back({"pid:" + name, std::move(detail), CheckStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back(
        {"pid files", std::to_string(alive) + " wrapper pid files, all alive", CheckStatus::Pass});
  }
  return rows;
}

std::vector<CheckRow> check_spool_capacity() {
  const fs::path kivery = kivery_dir();
  const auto entries = list_dir(kivery);
  if (!entries) return {};
  std::vector<CheckRow> rows;
  for (const auto& entry : *entries) {
    if (!is_dir(entry)) continue;
    // A name that is not valid text is no perch id; its lossy form would name another directory,
    // which opening the spool would create.
    const std::string id = entry_name(entry);
    if (utf8_path(id) != entry.path().filename()) continue;
    const auto capacity = spool_capacity(id, kivery);
    if (!capacity) continue;
    if (capacity->message_count <= kSpoolMessageLimit &&
        capacity->total_body_length <= kSpoolLengthLimit) {
      continue;
    }
    rows.push_back({"spool:" + id,
                    std::to_string(capacity->message_count) + " messages, " +
                        kilobytes(capacity->total_body_length) + "KB -- consider draining",
                    CheckStatus::Warn});
  }
  if (rows.empty())
    rows.push_back({"spool capacity", "all spools within limits", CheckStatus::Pass});
  return rows;
}

std::vector<CheckRow> check_tracked_state(bool fix) {
  const TrackedStatus status = inspect_tracked();
  if (status.git_missing) {
    return {{"tracked",
             "git missing -- tracked-dir not versioned (commune/signoff still functional)",
             CheckStatus::Fail}};
  }
  if (!status.seed_initialized) {
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
             CheckStatus::Pass}};
  }
  const std::string seed = path_text(seed_dir());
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
    const auto summary = load_tracked_summary(worktree.id);
    const auto record = tracked_agent_info_path(worktree.id);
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
                    CheckStatus::Warn});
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

DoctorOutcome doctor_result(bool fix) {
  std::vector<CheckRow> rows;
  const auto append = [&rows](std::vector<CheckRow> more) {
    for (auto& row : more) rows.push_back(std::move(row));
  };
  rows.push_back(check_home_layout());
  rows.push_back(check_env_vars());
  append(check_stale_perches(fix));
  rows.push_back(check_registry(fix));
  append(check_pid_files(fix));
  append(check_spool_capacity());
  append(check_tracked_state(fix));
  return to_doctor_outcome(rows);
}

}  // namespace kiv
