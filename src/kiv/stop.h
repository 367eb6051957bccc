#pragma once
// The stop command: terminate the process of one perch or of every perch, and clear its
// markers, or remove the perch directory altogether when its record is missing or in state
// working (a perch that still holds waiting messages keeps them). The session cache keeps the
// lines of a perch that stays, so that its session comes back to it; a perch that is gone
// afterwards is forgotten there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

struct StopRequest {
  std::optional<std::string> id;  // the perch to stop, unless `all`
  bool all = false;               // stop every perch; the id, if any, is not looked at
};

// Stops on `home` (found by the caller). Neither an id nor `all` gives the error "stop requires
// an ID or --all", before anything is looked at. A kivery that `all` cannot read is a fatal
// error; every other failure inside stop is ignored.
Result<StopOutcome, std::string> stop_result(const std::filesystem::path& home,
                                             const StopRequest& request);

// The same on the home of qor_home, which the error of neither an id nor `all` does not look for.
Result<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);

}  // namespace kiv
