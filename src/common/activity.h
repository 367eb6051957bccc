#pragma once
// What the session behind a perch does now, and since when: the perch's ".activity" (PerchEntry
// of paths.h), one line "ACTIVITY SINCE\n", e.g. "busy 2026-05-01T12:00:00.123Z". The session's
// hooks write it: busy when a prompt is given to the model, idle when the model stops, ended when
// the session ends. It is written whole (a reader sees the old line or the new one) and never
// synced to disk: after a crash it may be older, which only its time shows.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

enum class Activity { Busy, Idle, Ended };

struct PerchActivity {
  Activity activity = Activity::Idle;
  std::string since;  // UTC ISO 8601 with milliseconds (utc_timestamp_millis)
};

// "busy", "idle" or "ended".
const char* activity_name(Activity activity);

// The line's text as written, with its line feed.
std::string activity_line(const PerchActivity& activity);
// The activity of such a text: exactly a name above, one space, and a time in the fixed form
// "YYYY-MM-DDTHH:MM:SS.mmmZ", then a line feed. None for anything else.
std::optional<PerchActivity> parse_activity(std::string_view text);

// Writes the activity as of `at` into the perch directory `perch`, which must be there: the
// error, naming the file and why, when it cannot be written.
Result<void, std::string> write_activity(
    const std::filesystem::path& perch, Activity activity,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// The perch's activity; none when nothing readable is there.
std::optional<PerchActivity> read_activity(const std::filesystem::path& perch);

}  // namespace kiv
