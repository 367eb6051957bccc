#pragma once
// The session cache: the kivery's ".session-cache", one line per agent session that joined as a
// perch, "<session id>\t<perch id>". The agent host's session integration writes the lines; stop
// forgets a perch's lines; whoever serves a session (the MCP server) looks its perch up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The perch id of the last line whose text before its last tab is `session_id`; none when no
// line is, the cache cannot be read or is not valid UTF-8, or the id after the tab is empty.
std::optional<std::string> session_perch(const std::filesystem::path& kivery,
                                         std::string_view session_id);

// Drops every line that ends with a tab and `perch_id`; the rest is written back with line
// feeds, in order (a cache that loses every line stays as an empty file). A cache that is not
// valid UTF-8 is left as it is; a failure to write is ignored.
void forget_session_perch(const std::filesystem::path& kivery, std::string_view perch_id);

}  // namespace kiv
