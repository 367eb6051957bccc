#pragma once
// The one way git is run: by bare name from the search path, standard input from the null
// device, output collected whole, and ended by a watchdog when it runs past its limit.

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

// The time limit of each git command the tool runs.
inline constexpr std::chrono::milliseconds kGitLimit{500};

enum class GitErrorKind { SpawnFailed, TimedOut, NonzeroExit, Io };

struct GitError {
  GitErrorKind kind = GitErrorKind::SpawnFailed;
  // NonzeroExit: git's standard error as received (decoded, not trimmed). Io: the operating
  // system's description. Empty for the other kinds.
  std::string detail;
};

// The displayed form: "git: spawn failed (binary missing?)", "git: timed out",
// "git: nonzero exit: <stderr trimmed>", "git: io error: <description>".
std::string git_error_text(const GitError& error);

// Runs git with `args` (each passed as one argument; nothing is added, so "-C" and a directory
// come first when git should work elsewhere) and returns its standard output decoded as UTF-8
// (invalid sequences become U+FFFD) and trimmed of white space. Returns only after git has
// exited; past `limit` git (and any process it started in its group) is killed and the result
// is TimedOut. Judged in this order: Io, TimedOut, NonzeroExit. No caller feeds git input, so
// standard input is always the null device.
Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit);

// Both output streams of a git run, each decoded and trimmed as run_git's result is.
struct GitStreams {
  std::string out;
  std::string err;
};

// As run_git, with standard error as well, for the commands that report on either stream.
Result<GitStreams, GitError> run_git_streams(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit);

}  // namespace kiv
