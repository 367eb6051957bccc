#pragma once
// The stop command: terminate the process of one perch or of every perch, forget it in the
// session cache, and clear its markers, or remove the perch directory altogether when its
// record is missing, unreadable or in state working.

#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

// `all` stops every perch (the id, if any, is not looked at); otherwise the perch `id`.
// Neither gives the error "stop requires an ID or --all". A kivery that `all` cannot read is a
// fatal error; every other failure inside stop is ignored.
Result<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);

}  // namespace kiv
