#pragma once
// The agent host's hooks: commands the host runs at points of a session, with the event as a
// JSON object on standard input ("session_id", "cwd", "source", "stop_hook_active", ...), whose
// standard output (one JSON object, at most 10,000 characters) the host reads.
//
// session-start gives the session its perch (the rule is perch_for_session below), writes the
// session cache line, exports KIV and LIVE through the host's environment file, starts a
// detached `kiv join` that watches the host's process, and tells the model who it is; a join of
// the perch that still follows a host process that has ended (the last run of a resumed
// session) is made to leave first, there and in the prompt hook. prompt,
// tool-batch (after each batch of tool calls, while the model works) and stop show the messages
// waiting for the session's perch to the model, taking them as kiv inbox does: what was shown is
// removed only after the output is written, so a hook killed on the way loses nothing. idle
// (a second stop hook, which the host runs in the background) waits while the session is idle
// for a message to its perch and then hands it over on standard error with exit status 2, which
// wakes the model: one such waiter per session, ended with nothing taken when the session turns
// busy again (its prompt hook writes the activity busy) or its host process ends. session-end (for
// every reason but clear, after which the session goes on) makes the session's join leave at once,
// then removes the perch when nothing waits in it (or writes its activity "ended" when something
// does); the session cache line stays, so that a resumed session gets the same id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

enum class HookEvent { SessionStart, Prompt, ToolBatch, Stop, Idle, SessionEnd };

struct HookRun {
  std::string output;  // for standard output: one JSON object, or nothing
  // The idle hook's messages: `output` is their text for standard error, and the hook exits
  // with status 2, which has the host show that text to the model and wake it.
  bool wake = false;
  std::vector<std::string> problems;  // for standard error (the host shows them to the user)
  // The messages the output holds, with what was taken for them (the others taken wait while
  // this process runs); finish_hook removes those shown.
  std::optional<InboxOutcome> taken;
  std::vector<std::size_t> shown;  // which of them the output holds (indices into messages)
  // The ids of the messages taken that are too long ever to be shown, which the output says (or
  // an earlier hook's said) wait for kiv inbox; finish_hook keeps them in the perch so that no
  // later hook says it again. None: the perch's list is left as it is.
  std::optional<std::vector<std::string>> too_long;
};

// Does the hook's work for the event read from `input`, on the home it finds once (qor_home). The
// error when the input is not an event object with a "session_id" that fits the session cache.
// The idle hook returns at once with nothing when CLAUDE_CODE_SESSION_ATTENDED is "0" (a one-shot
// run, which the host keeps from ending while a hook of its runs), when another waiter of the
// session waits, or when the host's process (CLAUDE_PID, else host_process()) cannot be watched
// for its end; otherwise it returns once a message is there to show, the session is busy again
// or has ended, or the host's process has ended (with nothing taken).
Result<HookRun, std::string> run_hook(HookEvent event, std::string_view input);

// Once the output is written: removes what was taken for the messages shown, and keeps the ids of
// the messages too long to show. The rest stays claimed by this process until it ends, and then
// waits for the next reader.
Result<void, std::string> finish_hook(const HookRun& run);

// The perch id of a session that has none yet: the project directory's name (its characters
// other than ASCII letters, digits, "-", "_" and "." made "-", at most 24 of them; "session" when
// none is left), "-", and the first `suffix_length` letters and digits of the session id, in
// lower case.
std::string fresh_perch_id(std::string_view directory_name, std::string_view session_id,
                           std::size_t suffix_length);

// The agent host's process for a hook: the nearest ancestor of this process that is not a shell
// or wrapper (sh, bash, dash, zsh, cmd, pwsh, powershell, env, timeout, with or without ".exe",
// in any case). None when the chain ends first (no parent, pid 1, or a parent that started after
// its child, which is another process that reuses a dead parent's pid).
std::optional<std::uint32_t> host_process();

}  // namespace kiv
