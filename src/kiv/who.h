#pragma once
// The who command: the perches that list shows, each with what its session does now (busy,
// idle, ended) and since when, as the session's hooks wrote it.

#include <filesystem>

#include "common/outcomes.h"

namespace kiv {

// The perches of the kivery of `home` (found by the caller), online ones first, each group in
// ascending byte order of the ids. A kivery that cannot be made or read is a fatal error.
WhoOutcome who_result(const std::filesystem::path& home);

}  // namespace kiv
