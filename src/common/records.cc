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

bool read_optional_text(const Json& object, const char* key, std::optional<std::string>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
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

// What the parser's events said of one value of a record.
struct Value {
  enum Kind { Missing, Null, False, True, Text, Unsigned, Other } kind = Missing;
  std::string text;
  std::uint64_t number = 0;
};

bool take_text(Value& value, std::string* out) {
  if (value.kind != Value::Text) return false;
  *out = std::move(value.text);
  return true;
}

bool take_optional_text(Value& value, std::optional<std::string>* out) {
  if (value.kind == Value::Missing || value.kind == Value::Null) return true;
  if (value.kind != Value::Text) return false;
  *out = std::move(value.text);
  return true;
}

bool is_u32(const Value& value) {
  return value.kind == Value::Unsigned && value.number <= std::numeric_limits<std::uint32_t>::max();
}

bool take_optional_u32(const Value& value, std::optional<std::uint32_t>* out) {
  if (value.kind == Value::Missing || value.kind == Value::Null) return true;
  if (!is_u32(value)) return false;
  *out = static_cast<std::uint32_t>(value.number);
  return true;
}

// A perch's record read from the parser's events, without building the document: every send
// reads one, and the document with its maps and key sets cost more than the parse. The rules
// are parse_record_json's and the field readers': duplicate keys are refused in the record and
// in any object three levels down under a history list's key, values of unknown keys are
// skipped whatever they hold. An event returns false once the record is known to be unreadable,
// which ends the parse.
struct InfoEvents {
  using Json = nlohmann::json;
  enum Field {
    KivId,
    Started,
    Mode,
    Pid,
    SessionId,
    State,
    ParentPid,
    ParentId,
    AgentId,
    Cwd,
    ReadsIds,
    kFields
  };
  static constexpr std::string_view kFieldNames[kFields] = {
      "kiv_id",     "started",   "mode",     "pid", "session_id",       "state",
      "parent_pid", "parent_id", "agent_id", "cwd", "reads_message_ids"};
  static constexpr std::string_view kEntryNames[4] = {"name", "branch", "first_seen", "last_seen"};

  std::size_t depth = 0;  // the containers open
  std::vector<std::string> record_keys;
  std::vector<std::string> entry_keys;  // of the object open three levels down
  int field = -1;                       // the record's key last read, when it is one of kFieldNames
  bool in_history = false;              // that key is a history list's
  bool in_projects = false;             // that key is "project_history"
  Value values[kFields];
  std::vector<ProjectHistoryEntry> projects;
  Value entry[4];  // the fields of the project history entry open
  int entry_field = -1;

  bool value(Value v) {
    if (depth == 0) return false;  // the record is an object
    if (depth == 1) {
      if (in_projects) return false;  // the list is a list
      if (field >= 0) values[field] = std::move(v);
    } else if (depth == 2 && in_projects) {
      return false;  // an entry is an object
    } else if (depth == 3 && in_projects && entry_field >= 0) {
      entry[entry_field] = std::move(v);
    }
    return true;
  }
  bool container(bool object) {
    if (depth == 0 && !object) return false;
    if (depth == 1 && in_projects && object) return false;
    if (depth == 1 && field >= 0) values[field] = Value{Value::Other, {}, 0};
    if (depth == 2 && in_projects && !object) return false;
    if (depth == 3 && in_projects && entry_field >= 0)
      entry[entry_field] = Value{Value::Other, {}, 0};
    ++depth;
    if (depth == 3) {
      entry_keys.clear();
      entry_field = -1;
      for (auto& e : entry) e = Value{};
    }
    return true;
  }

  bool null() { return value(Value{Value::Null, {}, 0}); }
  bool boolean(bool b) { return value(Value{b ? Value::True : Value::False, {}, 0}); }
  bool number_integer(Json::number_integer_t) { return value(Value{Value::Other, {}, 0}); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(Value{Value::Unsigned, {}, n}); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return value(Value{Value::Other, {}, 0});
  }
  bool string(Json::string_t& s) { return value(Value{Value::Text, std::move(s), 0}); }
  bool binary(Json::binary_t&) { return value(Value{Value::Other, {}, 0}); }
  bool start_object(std::size_t) { return container(true); }
  bool start_array(std::size_t) { return container(false); }
  bool key(Json::string_t& name) {
    if (depth == 1) {
      if (std::find(record_keys.begin(), record_keys.end(), name) != record_keys.end()) {
        return false;
      }
      field = -1;
      for (int i = 0; i < kFields; ++i) {
        if (name == kFieldNames[i]) field = i;
      }
      in_projects = name == "project_history";
      in_history = in_projects || name == "machine_history";
      record_keys.push_back(std::move(name));
    } else if (depth == 3 && in_history) {
      if (std::find(entry_keys.begin(), entry_keys.end(), name) != entry_keys.end()) {
        return false;
      }
      entry_field = -1;
      for (int i = 0; i < 4; ++i) {
        if (name == kEntryNames[i]) entry_field = i;
      }
      entry_keys.push_back(std::move(name));
    }
    return true;
  }
  bool end_object() {
    if (depth == 3 && in_projects) {
      ProjectHistoryEntry e;
      if (!take_text(entry[0], &e.name) || !take_text(entry[1], &e.branch) ||
          !take_text(entry[2], &e.first_seen) || !take_text(entry[3], &e.last_seen)) {
        return false;
      }
      projects.push_back(std::move(e));
    }
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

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
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !is_valid_utf8(text)) return std::nullopt;
  InfoEvents events;
  if (!Json::sax_parse(text.begin(), text.end(), &events)) return std::nullopt;
  using F = InfoEvents::Field;
  Value* const v = events.values;
  InfoJson info;
  bool ok = take_text(v[F::KivId], &info.kiv_id) && take_text(v[F::Started], &info.started) &&
            take_text(v[F::Mode], &info.mode) && take_text(v[F::SessionId], &info.session_id) &&
            take_optional_u32(v[F::ParentPid], &info.parent_pid) &&
            take_optional_text(v[F::ParentId], &info.parent_id) &&
            take_optional_text(v[F::AgentId], &info.agent_id) &&
            take_optional_text(v[F::Cwd], &info.cwd);
  if (is_u32(v[F::Pid])) {
    info.pid = static_cast<std::uint32_t>(v[F::Pid].number);
  } else if (v[F::Pid].kind == Value::Text) {
    info.pid = std::move(v[F::Pid].text);
  } else {
    ok = false;
  }
  const auto state =
      v[F::State].kind == Value::Text ? parse_perch_state(v[F::State].text) : std::nullopt;
  if (!ok || !state) return std::nullopt;
  info.state = *state;
  info.project_history = std::move(events.projects);
  info.reads_message_ids = v[F::ReadsIds].kind == Value::True;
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
