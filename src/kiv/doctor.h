#pragma once
// The doctor command: a health report of seven checks, in this order: qor layout, env vars,
// stale perches, registry, pid files, spool capacity, tracked state. With `fix` it also repairs
// what needs no asking: stale ready markers, the temporary files that a killed join left in a
// perch and dead wrapper pid files are deleted, dead agents are swept from the registry, orphan
// worktrees are pruned from the seed, and a ".registry" or ".session-cache" that is a directory
// is removed. A repair that fails says so in its row. Every problem becomes a row; only the
// fatal errors of the home layout end the doctor early.

#include <filesystem>
#include <string>
#include <vector>

#include "common/outcomes.h"

namespace kiv {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn" or "fail".
const char* status_text(CheckStatus status);

// One finding of one check. The check that makes a row says what it means; the detail is text
// for a person and is never read back.
struct CheckRow {
  std::string name;
  std::string detail;
  CheckStatus status = CheckStatus::Pass;
  // A finding that a run with `fix` repairs and that this run left as it found it.
  bool repairable = false;
};

// The rows, in order, with the number of rows of each status. A count that would pass
// 4294967295 raises FatalError.
DoctorOutcome to_doctor_outcome(const std::vector<CheckRow>& rows);

// The seven checks. Each is given the directory it looks at, found by the caller (the fixed
// directories are created when missing by kivery_dir(home) and status_dir(home)).
// Also finds ".registry" or ".session-cache" made a directory, which `fix` removes; creates
// nothing.
CheckRow check_home_layout(const std::filesystem::path& home, bool fix);
CheckRow check_env_vars();
std::vector<CheckRow> check_stale_perches(const std::filesystem::path& kivery, bool fix);
// Probes each address with a 200 ms limit.
CheckRow check_registry(const std::filesystem::path& kivery, bool fix);
std::vector<CheckRow> check_pid_files(const std::filesystem::path& status, bool fix);
// Opening a spool creates it where missing.
std::vector<CheckRow> check_spool_capacity(const std::filesystem::path& kivery);
// Creates the tracked directory when git runs (to find the seed).
std::vector<CheckRow> check_tracked_state(const std::filesystem::path& home, bool fix);

// What a doctor run found: the rows of the seven checks in order (what a person is shown), and
// the outcome made of them (what is serialised).
struct DoctorReport {
  std::vector<CheckRow> rows;
  DoctorOutcome outcome;
};

// The seven checks on `home` (found by the caller): the layout is looked at before any later
// check creates a directory of it.
DoctorReport doctor_report(const std::filesystem::path& home, bool fix);

// doctor_report's outcome on the home of qor_home.
DoctorOutcome doctor_result(bool fix);

}  // namespace kiv
