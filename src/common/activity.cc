#include "common/activity.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace kiv {
namespace {

constexpr Activity kActivities[] = {Activity::Busy, Activity::Idle, Activity::Ended};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ": digits where digits go, the separators where they go.
bool is_millis_timestamp(std::string_view text) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == '0' ? !is_digit(text[i]) : text[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace

const char* activity_name(Activity activity) {
  switch (activity) {
    case Activity::Busy:
      return "busy";
    case Activity::Idle:
      return "idle";
    case Activity::Ended:
      return "ended";
  }
  return "idle";
}

std::string activity_line(const PerchActivity& activity) {
  return std::string(activity_name(activity.activity)) + ' ' + activity.since + '\n';
}

std::optional<PerchActivity> parse_activity(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == text.npos) return std::nullopt;
  const std::string_view name = text.substr(0, space);
  const std::string_view since = text.substr(space + 1);
  if (!is_millis_timestamp(since)) return std::nullopt;
  for (const Activity activity : kActivities) {
    if (name == activity_name(activity)) {
      return PerchActivity{.activity = activity, .since = std::string(since)};
    }
  }
  return std::nullopt;
}

Result<void, std::string> write_activity(const std::filesystem::path& perch, Activity activity,
                                         std::chrono::system_clock::time_point at) {
  const auto file = perch_entry(perch, PerchEntry::Activity);
  const std::string line =
      activity_line(PerchActivity{.activity = activity, .since = utc_timestamp_millis(at)});
  if (auto written = replace_file(file, line); !written) {
    return unexpected("cannot write " + path_text(file) + ": " + written.error());
  }
  return {};
}

std::optional<PerchActivity> read_activity(const std::filesystem::path& perch) {
  const auto text = read_file(perch_entry(perch, PerchEntry::Activity));
  if (!text) return std::nullopt;
  return parse_activity(*text);
}

}  // namespace kiv
