// What the backends share: a recorded pid judged by its record's age, and a pid judged by its
// identity.

#include "common/process.h"

#include <chrono>
#include <system_error>

namespace kiv {
namespace {

// The process a record names already runs when the record is written (its pid is known only
// once it runs), so its start never follows the record's modification time by more than the two
// clocks disagree: file systems store times coarsely (FAT to 2 s, some runtimes read whole
// seconds) and process start times come in clock ticks.
constexpr std::chrono::seconds kStartAfterRecordSlack{2};

bool started_after_record(std::uint32_t pid, const std::filesystem::path& record) {
  const auto started = process_start_time(pid);
  if (!started) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(record, ec);
  if (ec) return false;
  return *started - written > kStartAfterRecordSlack;
}

}  // namespace

bool is_recorded_pid_alive(std::uint32_t pid, const std::filesystem::path& record) {
  return is_pid_alive(pid) && !started_after_record(pid, record);
}

bool is_process_running_as(std::uint32_t pid, const std::string& identity) {
  if (identity.empty()) return is_pid_alive(pid);
  const auto now = process_identity(pid);
  return now && *now == identity;
}

void terminate_recorded_pid(std::uint32_t pid, const std::filesystem::path& record) {
  if (!started_after_record(pid, record)) terminate_pid(pid);
}

}  // namespace kiv
