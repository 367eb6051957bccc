#pragma once
// The agent records kept on disk: a perch's "info.json" (InfoJson) and a tracked agent's
// "info.json" (TrackedAgentInfo), read strictly. A record that breaks any rule (a duplicate key,
// a leading byte-order mark, text after the value, a required field missing or null, a value of
// the wrong type, a number out of range or with a sign, fraction or exponent, invalid UTF-8)
// is unreadable and reads as none. The layer never writes these records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace kiv
