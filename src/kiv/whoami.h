#pragma once
// The whoami command: which perch the calling agent is ($KIV) and whether that perch is live.

#include <filesystem>
#include <string_view>

#include "common/outcomes.h"

namespace kiv {

// The perch `kiv_id` in `home` (found by the caller): is_live when it is live by the rule send
// uses (target_is_live of send.h); never for an empty id, which looks at nothing.
WhoamiOutcome whoami_result(const std::filesystem::path& home, std::string_view kiv_id);

// The same for $KIV as UTF-8 (empty when unset, or not valid Unicode), on the home of qor_home,
// which an empty id does not look for.
WhoamiOutcome whoami_result();

}  // namespace kiv
