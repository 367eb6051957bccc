#pragma once
// The session cache: the kivery's ".session-cache", one line per agent session that joined as a
// perch, "<session id>\t<perch id>". The agent host's session integration (kiv hook
// session-start) writes the lines; stop forgets the lines of a perch that is gone after it, and
// keeps those of a perch that stays, so that a session that comes back after a stop gets the
// same perch and the messages that wait in it; whoever serves a session (the hooks, the MCP
// server) looks its perch up. A session keeps its older lines when it continues under a new id
// (a cleared session keeps its perch), so a perch may have several lines.
//
// Every change reads the file, edits it and replaces it whole (a new file renamed over the old
// one) while holding the kivery's lock, so two writers at the same moment (a session starting, a
// stop) lose no line, and a reader, who takes no lock, always sees one whole version. The lock is
// the OS's (flock, a named mutex on Windows): it goes with its holder however the holder ends,
// so a killed writer never leaves the cache locked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// Whether `text` can stand on either side of a line that remember_session writes: not empty,
// valid UTF-8, and no tab, line feed or carriage return.
bool fits_session_cache(std::string_view text);

// The perch id of the last line whose text before its last tab is `session_id`; none when no
// line is, the cache cannot be read or is not valid UTF-8, or the id after the tab is empty.
std::optional<std::string> session_perch(const std::filesystem::path& kivery,
                                         std::string_view session_id);

// Adds the line "<session_id>\t<perch_id>" unless the cache has it already (it then stays where
// it is). The error when either text does not fit a line, the cache is not valid UTF-8 (it is
// left for stop to clear), the lock cannot be had within a few seconds, or the cache cannot be
// written.
Result<void, std::string> remember_session(const std::filesystem::path& kivery,
                                           std::string_view session_id, std::string_view perch_id);

// Drops every line that ends with a tab and `perch_id`; the rest is written back with line
// feeds, in order (a cache that loses every line stays as an empty file). A cache that is not
// valid UTF-8 is left as it is; a failure to write is ignored. When the lock cannot be had in
// time it forgets all the same: a stopped perch must not be found by its session again.
void forget_session_perch(const std::filesystem::path& kivery, std::string_view perch_id);

// Keeps only the lines whose perch has a directory in the kivery (stop of every perch, once the
// perches it removes are gone), written back as forget_session_perch writes them; the cache goes
// when no line is left, or when it cannot be read or is not valid UTF-8 (whatever is in its
// place is removed when it can be). Failures are ignored as there.
void forget_sessions_without_perch(const std::filesystem::path& kivery);

}  // namespace kiv
