#include "common/records.h"

#include <array>
#include <limits>
#include <random>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStateNames[] = {"listener", "hobrane", "live",   "morvik",
                                            "dralt",    "zeult",   "working"};
static_assert(std::size(kStateNames) == std::size(kPerchStates));

// Parses one JSON value, rejecting a leading byte-order mark (which the library would skip) and
// duplicate keys in the record object or in the entries of its history lists. Duplicates inside
// values of unknown keys do not matter: those values are skipped.
std::optional<Json> parse_record_json(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !is_valid_utf8(text)) return std::nullopt;
  std::vector<std::set<std::string>> open_objects;
  std::string record_key;
  bool duplicate = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) record_key = key;
        const bool in_entry =
            depth == 3 && (record_key == "project_history" || record_key == "machine_history");
        if (!open_objects.back().insert(key).second && (depth == 1 || in_entry)) {
          duplicate = true;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
  return value;
}

// Field readers: false when the record becomes unreadable.
bool read_text(const Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool read_u32(const Json& value, std::uint32_t* out) {
  // Only a number written without sign, fraction or exponent parses as number_unsigned.
  if (!value.is_number_unsigned()) return false;
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  *out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_optional_text(const Json& object, const char* key, std::optional<std::string>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool read_optional_u32(const Json& object, const char* key, std::optional<std::uint32_t>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  std::uint32_t n;
  if (!read_u32(*it, &n)) return false;
  *out = n;
  return true;
}

bool read_entry(const Json& e, ProjectHistoryEntry* out) {
  return e.is_object() && read_text(e, "name", &out->name) &&
         read_text(e, "branch", &out->branch) && read_text(e, "first_seen", &out->first_seen) &&
         read_text(e, "last_seen", &out->last_seen);
}

bool read_entry(const Json& e, MachineHistoryEntry* out) {
  return e.is_object() && read_text(e, "name", &out->name) &&
         read_text(e, "first_seen", &out->first_seen) && read_text(e, "last_seen", &out->last_seen);
}

template <typename Entry>
bool read_list(const Json& object, const char* key, std::vector<Entry>* out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& element : *it) {
    Entry entry;
    if (!read_entry(element, &entry)) return false;
    out->push_back(std::move(entry));
  }
  return true;
}

bool read_pid(const Json& object, PidValue* out) {
  auto it = object.find("pid");
  if (it == object.end()) return false;
  std::uint32_t n;
  if (read_u32(*it, &n)) {
    *out = n;
    return true;
  }
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool read_state(const Json& object, PerchState* out) {
  std::string text;
  if (!read_text(object, "state", &text)) return false;
  const auto state = parse_perch_state(text);
  if (!state) return false;
  *out = *state;
  return true;
}

// The record of this session. What an earlier record of the perch says about the agent (its
// agent and parent ids, its project history) is kept.
std::string perch_record(const std::filesystem::path& perch, const PerchSession& session) {
  using Ordered = nlohmann::ordered_json;
  Ordered json{{"kiv_id", session.id},
               {"started", session.started},
               {"mode", "tcp"},
               {"pid", session.pid},
               {"session_id", session.session_id},
               {"state", state_name(session.state)},
               // Senders frame message ids only for a receiver that says it reads them.
               {"reads_message_ids", true}};
  if (session.parent_pid) json["parent_pid"] = *session.parent_pid;
  const auto earlier = read_perch_info(perch);
  if (earlier && earlier->parent_id) json["parent_id"] = *earlier->parent_id;
  if (earlier && earlier->agent_id) json["agent_id"] = *earlier->agent_id;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) json["cwd"] = path_text(cwd);
  if (earlier && !earlier->project_history.empty()) {
    Ordered history = Ordered::array();
    for (const auto& entry : earlier->project_history) {
      history.push_back(Ordered{{"name", entry.name},
                                {"branch", entry.branch},
                                {"first_seen", entry.first_seen},
                                {"last_seen", entry.last_seen}});
    }
    json["project_history"] = std::move(history);
  }
  return json.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
}

}  // namespace

const char* state_name(PerchState state) {
  return kStateNames[static_cast<std::size_t>(state)].data();
}

std::optional<PerchState> parse_perch_state(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (text == kStateNames[i]) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  auto json = parse_record_json(text);
  if (!json) return std::nullopt;
  InfoJson info;
  const bool ok =
      read_text(*json, "kiv_id", &info.kiv_id) && read_text(*json, "started", &info.started) &&
      read_text(*json, "mode", &info.mode) && read_pid(*json, &info.pid) &&
      read_text(*json, "session_id", &info.session_id) && read_state(*json, &info.state) &&
      read_optional_u32(*json, "parent_pid", &info.parent_pid) &&
      read_optional_text(*json, "parent_id", &info.parent_id) &&
      read_optional_text(*json, "agent_id", &info.agent_id) &&
      read_optional_text(*json, "cwd", &info.cwd) &&
      read_list(*json, "project_history", &info.project_history);
  if (!ok) return std::nullopt;
  const auto reads_ids = json->find("reads_message_ids");
  info.reads_message_ids = reads_ids != json->end() && *reads_ids == true;
  return info;
}

std::optional<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text) {
  auto json = parse_record_json(text);
  if (!json) return std::nullopt;
  TrackedAgentInfo info;
  const bool ok = read_text(*json, "agent_id", &info.agent_id) &&
                  read_text(*json, "last_started", &info.last_started) &&
                  read_text(*json, "last_machine_name", &info.last_machine_name) &&
                  read_optional_text(*json, "last_project_name", &info.last_project_name) &&
                  read_list(*json, "machine_history", &info.machine_history) &&
                  read_list(*json, "project_history", &info.project_history);
  if (!ok) return std::nullopt;
  return info;
}

std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto pid = parse_decimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::optional<InfoJson> read_perch_info(const std::filesystem::path& perch) {
  const auto text = read_file(perch_entry(perch, PerchEntry::Info));
  if (!text) return std::nullopt;
  return parse_info_json(*text);
}

Result<std::optional<InfoJson>, std::string> load_perch_info(const std::filesystem::path& perch) {
  const std::filesystem::path file = perch_entry(perch, PerchEntry::Info);
  const auto text = read_present_file(file);
  if (!text) return unexpected("cannot read " + path_text(file) + ": " + text.error());
  if (!*text) return std::optional<InfoJson>();
  return parse_info_json(**text);
}

std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch) {
  const auto record = read_perch_info(perch);
  if (!record) return std::nullopt;
  if (const auto* n = std::get_if<std::uint32_t>(&record->pid)) return *n;
  return std::nullopt;
}

std::optional<std::uint32_t> read_perch_parent_pid(const std::filesystem::path& perch) {
  const auto record = read_perch_info(perch);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

std::string new_session_id() {
  std::random_device rd;
  std::array<unsigned char, 16> bytes;
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // a version-4 UUID
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 15];
  }
  return text;
}

Result<void, std::string> write_perch_record(const std::filesystem::path& perch,
                                             const PerchSession& session) {
  return replace_file(perch_entry(perch, PerchEntry::Info), perch_record(perch, session),
                      FileSync::Durable);
}

}  // namespace kiv
