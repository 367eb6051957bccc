#pragma once
// Starting a program that outlives this process and is never waited for.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

// Starts argv[0] (a path, not looked up) with the rest as its arguments, detached from this
// process, and returns its pid at once: it leads a session of its own (Linux) or runs in a
// process group of its own and outside this process's job where the job lets it go (Windows),
// without a console; its standard input and output are the null device, and its standard error
// is appended to `log` (created when missing). No other handle or descriptor passes to it, so
// whoever waits for this process's output does not wait for the child. On Linux its termination
// signals start held (hold_termination_signals), with their default actions: the program lets
// them through once it can act on them. This process never waits
// for it: on Linux it is reaped once this process has ended. The error when it cannot be started.
Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& log);

}  // namespace kiv
