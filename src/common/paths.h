#pragma once
// Where everything lies under the qor home: the kivery (the perches, the registry, the session
// cache), the tracked directory with the seed and the tracked agents, the status directory, and
// the entries of a perch directory. Every builder here joins names under a directory its caller
// already has and neither reads nor creates anything; finding the home and making its fixed
// directories is home.h's.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv {

// Whether `id` may be used as a perch or agent id: exactly one path component that is none of
// the kivery's own entries, so not empty, not beginning with "." (nor "." or ".." then), and
// without "\", "/", ":" or a control character (C0, DEL, C1). An id that fails this never
// becomes a path.
bool names_perch(std::string_view id);

// ---- Under the home -------------------------------------------------------------------------

std::filesystem::path kivery_in(const std::filesystem::path& home);       // / "kivery"
std::filesystem::path tracked_in(const std::filesystem::path& home);      // / "morviks" / "tracked"
std::filesystem::path status_in(const std::filesystem::path& home);       // / "status"
std::filesystem::path pulses_in(const std::filesystem::path& home);       // / "pulses"
std::filesystem::path logs_latest_in(const std::filesystem::path& home);  // / "logs_latest"

// ---- Under the kivery -----------------------------------------------------------------------

std::filesystem::path session_cache_in(const std::filesystem::path& kivery);  // / ".session-cache"
std::filesystem::path registry_in(const std::filesystem::path& kivery);       // / ".registry"

// kivery / id, or none when the id names no perch.
std::optional<std::filesystem::path> perch_dir(const std::filesystem::path& kivery,
                                               std::string_view id);

// ---- In a perch directory -------------------------------------------------------------------

enum class PerchEntry {
  Info,         // "info.json": the record, written by the session
  Ready,        // "ready": the session can receive; only its presence counts
  IdleReady,    // ".idle-ready": a second readiness marker of the session; never read here
  HasMessages,  // ".has-messages": empty, written by the spool after each queued message
  Poison,       // "poison": empty, written by stop of one perch right after the termination
  Inbox,        // "inbox": a directory of message files; those named "*.msg" matter
  Spool,        // "spool.db": the message spool, a SQLite database
  JoinProcess,  // ".join": kiv join's own note of which process its record's pid names
  Activity,     // ".activity": what the session does now and since when, written by its hooks
  TooLong,      // ".too-long": ids of waiting messages the hooks said were too long to show
  Waiter,       // ".waiter": an empty directory whose lock the session's idle hook holds while
                // it waits, so that one waits at a time
};

// The entry's name, e.g. "spool.db".
const char* perch_entry_name(PerchEntry entry);

// perch / the entry's name.
std::filesystem::path perch_entry(const std::filesystem::path& perch, PerchEntry entry);

// ---- Under the tracked directory ------------------------------------------------------------

std::filesystem::path seed_in(const std::filesystem::path& tracked);  // / "seed"

// tracked / "agents" / id, and that / "info.json"; none when the id names no agent.
std::optional<std::filesystem::path> tracked_agent_in(const std::filesystem::path& tracked,
                                                      std::string_view id);
std::optional<std::filesystem::path> tracked_agent_info_in(const std::filesystem::path& tracked,
                                                           std::string_view id);

}  // namespace kiv
