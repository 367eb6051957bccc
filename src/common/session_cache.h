#pragma once
// The session cache ("kivery" / ".session-cache"): which perch each agent session of the host
// holds, one line "<session id>\t<perch id>" per pair. The session-start hook writes it, the
// other hooks and the MCP server look a session's perch up in it, and stop forgets a perch's
// lines. A session keeps its older lines when it gets a new id (a cleared session continues its
// perch), so a session id may have several lines; the last one counts.
//
// Every change reads the file, edits it and replaces it whole (a new file renamed over the old
// one) while holding the kivery's lock, so two writers at the same moment lose no line, and a
// reader always sees one whole version. The lock is the OS's (flock, a named mutex on Windows):
// it goes with its holder however the holder ends, so a killed writer never leaves the cache
// locked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// Whether `text` can stand on either side of a cache line: not empty, valid UTF-8, and no tab,
// line feed or carriage return (which would split the line).
bool fits_session_cache(std::string_view text);

// The perch of the last line whose session id is `session_id`; none when there is none, or the
// cache cannot be read.
std::optional<std::string> session_perch(const std::filesystem::path& kivery,
                                         std::string_view session_id);

// Adds the line "<session_id>\t<perch_id>" unless the cache has it already (its place then stays
// as it is). The error when either text does not fit a line, the lock cannot be had within a
// few seconds, or the cache cannot be written.
Result<void, std::string> remember_session(const std::filesystem::path& kivery,
                                           std::string_view session_id, std::string_view perch_id);

// Drops every line that ends with a tab and `perch_id`; the rest is written back in its order with
// line feeds (a carriage return before a line feed goes). A cache that is missing or not valid
// UTF-8 is left as it is. Failures are ignored: stop goes on regardless.
void forget_session_perch(const std::filesystem::path& kivery, std::string_view perch_id);

// Removes the whole cache (stop of every perch), under the same lock.
void forget_all_sessions(const std::filesystem::path& kivery);

}  // namespace kiv
