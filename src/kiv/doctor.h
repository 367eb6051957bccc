#pragma once
// The doctor command: a health report of seven checks, in this order: qor layout, env vars,
// stale perches, registry, pid files, spool capacity, tracked state. With `fix` it also repairs
// what needs no asking: stale ready markers and dead wrapper pid files are deleted, dead agents
// are swept from the registry, orphan worktrees are pruned from the seed. A repair that fails
// says so in its row. Every problem becomes a row; only the fatal errors of the home layout end
// the doctor early.

#include <string>
#include <vector>

#include "common/outcomes.h"

namespace kiv {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn" or "fail".
const char* status_text(CheckStatus status);

// One finding of one check.
struct CheckRow {
  std::string name;
  std::string detail;
  CheckStatus status = CheckStatus::Pass;
};

// The rows, in order, with the number of rows of each status. A count that would pass
// 4294967295 raises FatalError.
DoctorOutcome to_doctor_outcome(const std::vector<CheckRow>& rows);

// The seven checks; each finds its files itself through the home layout.
CheckRow check_home_layout();
CheckRow check_env_vars();
std::vector<CheckRow> check_stale_perches(bool fix);
CheckRow check_registry(bool fix);  // probes each address with a 200 ms limit
std::vector<CheckRow> check_pid_files(bool fix);
std::vector<CheckRow> check_spool_capacity();  // opening a spool creates it where missing
std::vector<CheckRow> check_tracked_state(bool fix);

DoctorOutcome doctor_result(bool fix);

}  // namespace kiv
