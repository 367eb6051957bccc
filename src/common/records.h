#pragma once
// The agent records kept on disk: a perch's "info.json" (InfoJson) and a tracked agent's
// "info.json" (TrackedAgentInfo), read strictly. A record that breaks any rule (a duplicate key,
// a leading byte-order mark, text after the value, a required field missing or null, a value of
// the wrong type, a number out of range or with a sign, fraction or exponent, invalid UTF-8)
// is unreadable and reads as none. The perch's record is written here too, by the session that
// holds the perch (kiv join); a tracked agent's record is never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace kiv {

enum class PerchState { Listener, Hobrane, Live, Morvik, Dralt, Zeult, Working };

// Every state, in the order above.
inline constexpr PerchState kPerchStates[] = {
    PerchState::Listener, PerchState::Hobrane, PerchState::Live,    PerchState::Morvik,
    PerchState::Dralt,    PerchState::Zeult,   PerchState::Working,
};

// The lower-case JSON text of a state ("listener", ..., "working").
const char* state_name(PerchState state);
// The state of such a text, exactly as written; none for any other text.
std::optional<PerchState> parse_perch_state(std::string_view text);

// A recorded pid: a number (the only form used as a process id) or a text, never parsed.
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
};

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
};

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
  // The perch's receiver reads message ids in its frames ("reads_message_ids": true); any other
  // value, or none, means it reads only the plain frame.
  bool reads_message_ids = false;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
};

std::optional<InfoJson> parse_info_json(std::string_view text);
std::optional<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text);

// The process id in the text of a wrapper pid file: valid UTF-8 that, with white space trimmed
// from both ends, is a decimal number from 0 to 4294967295 with an optional leading "+" (leading
// zeros allowed). None for anything else.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);

// ---- A perch's record on disk ---------------------------------------------------------------
//
// The record is the file "info.json" in the perch directory `perch` (PerchEntry::Info of paths.h).

// The perch's record read by the rules above; every failure (no file, no regular file,
// unreadable, not a valid record) gives none.
std::optional<InfoJson> read_perch_info(const std::filesystem::path& perch);
// The same reading, telling a record that is not there or not valid (none) from one that is
// there and could not be read (the error, naming the file and why): a read that failed may
// succeed a moment later, so it says nothing about what the record holds.
Result<std::optional<InfoJson>, std::string> load_perch_info(const std::filesystem::path& perch);
// The pid when the record holds it as a number; none for a text pid or no record.
std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch);
std::optional<std::uint32_t> read_perch_parent_pid(const std::filesystem::path& perch);

// The session that holds a perch, as its record ("info.json") names it.
struct PerchSession {
  std::string id;  // the perch id
  std::uint32_t pid = 0;
  std::string started;     // UTC ISO 8601
  std::string session_id;  // new_session_id()
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;  // the process whose life the perch follows
};

// A new random (version-4) UUID in its text form.
std::string new_session_id();

// Writes the perch's record whole and on disk, so that a reader sees the old record or the new
// one: the session, its parent pid and this process's working directory, and what an earlier
// record of the perch says about the agent (its agent and parent ids, its project history). The
// record says that its receiver reads message ids. The error when it cannot be written.
Result<void, std::string> write_perch_record(const std::filesystem::path& perch,
                                             const PerchSession& session);

}  // namespace kiv
