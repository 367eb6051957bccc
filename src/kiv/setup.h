#pragma once
// The setup command: registers kiv with the agent host for one project directory. It writes the
// MCP server entry "kiv" (DIR/.mcp.json: {"mcpServers":{"kiv":{"command":KIV,"args":["mcp"]}}})
// and the six hooks (DIR/.claude/settings.json: SessionStart, UserPromptSubmit, PostToolBatch,
// Stop and SessionEnd, each a group
// {"matcher":"","hooks":[{"type":"command","command":"\"KIV\" hook EVENT","timeout":10}]}, and
// a second Stop group for `hook idle`, which runs in the background and wakes the model:
// {"type":"command","command":"\"KIV\" hook idle","timeout":86400,"async":true,
// "asyncRewake":true}),
// naming kiv by the absolute path of its program, and the rule "mcp__kiv" in the same file's
// permissions.allow, which lets the model call kiv's tools without asking (the host honours a
// project's rule only once its workspace is trusted). What else the files hold (other servers,
// other hooks, keys it does not know) keeps its meaning; only the layout of the text may change. A
// second run changes nothing; with `remove` it takes out exactly its own entries, and the
// containers that only they filled.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

struct SetupOutcome {
  std::vector<std::string> changes;  // one line per change made; empty when nothing changed
};

// `dir` must be a directory; `program` is kiv's program file. The error, with nothing written,
// when a file is there but is not a JSON object (or one of the containers to edit has another
// type), when the program's path cannot be written safely into a shell command line, or when a
// file cannot be written.
Result<SetupOutcome, std::string> setup_project(const std::filesystem::path& dir,
                                                const std::filesystem::path& program, bool remove);

// setup_project naming this very kiv program; the error too when its program file cannot be
// found. From here on what this process creates takes the user's own modes, not the home's: the
// project's files are the user's.
Result<SetupOutcome, std::string> setup_result(const std::filesystem::path& dir, bool remove);

}  // namespace kiv
