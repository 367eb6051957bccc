#pragma once
// The whoami command: which perch the calling agent is ($KIV) and whether that perch is live.

#include "common/outcomes.h"

namespace kiv {

// kiv_id: $KIV as UTF-8, empty when unset (or not valid Unicode). is_live: that perch is live by
// the rule send uses (target_is_live of send.h); false for an empty id.
WhoamiOutcome whoami_result();

}  // namespace kiv
