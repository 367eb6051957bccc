#pragma once
// Times as UTC text in ISO 8601, fixed width, so that such texts sort in time order.

#include <chrono>
#include <string>

namespace kiv {

// "2026-05-01T12:00:00Z": whole seconds, any fraction dropped.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// "2026-05-01T12:00:00.123Z": milliseconds, any finer fraction dropped.
std::string utc_timestamp_millis(std::chrono::system_clock::time_point time);

}  // namespace kiv
