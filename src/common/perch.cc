#include "common/perch.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/files.h"
#include "common/process.h"
#include "common/spool.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> numeric_pid(const InfoJson& record) {
  if (const auto* n = std::get_if<std::uint32_t>(&record.pid)) return *n;
  return std::nullopt;
}

// ".join" read from the parser's events, without building the document (a send reads it twice):
// its pid, identity and session id, a later key of the object taking the place of an earlier
// one of the same name, as in the document.
struct JoinEvents {
  using Json = nlohmann::json;
  struct Value {
    enum Kind { Missing, Text, Unsigned, Other } kind = Missing;
    std::string text;
    std::uint64_t number = 0;
  };
  std::size_t depth = 0;   // the containers open
  Value* field = nullptr;  // where a value at the object's level goes
  Value pid, identity, session;
  Value ignored;

  bool value(Value v) {
    if (depth == 0) return false;  // ".join" is an object
    if (depth == 1) *field = std::move(v);
    return true;
  }
  bool container(bool object) {
    if (depth == 0 && !object) return false;
    if (depth == 1) *field = Value{Value::Other, {}, 0};
    ++depth;
    return true;
  }
  bool null() { return value(Value{Value::Other, {}, 0}); }
  bool boolean(bool) { return value(Value{Value::Other, {}, 0}); }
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
      field = name == "pid"          ? &pid
              : name == "identity"   ? &identity
              : name == "session_id" ? &session
                                     : &ignored;
    }
    return true;
  }
  bool end_object() {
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

// The identity ".join" gives the record's pid, when ".join" belongs to the record. Read after
// the record: a join that rewrites both in between leaves them naming different sessions.
std::optional<std::string> recorded_identity(const fs::path& perch, const InfoJson& record,
                                             std::uint32_t pid) {
  const auto process = read_join_process(perch);
  if (!process || process->pid != pid || process->session_id != record.session_id) {
    return std::nullopt;
  }
  return process->identity;
}

bool recorded_pid_runs(const fs::path& perch, const InfoJson& record, std::uint32_t pid) {
  if (const auto identity = recorded_identity(perch, record, pid)) {
    return is_process_running_as(pid, *identity);
  }
  return is_recorded_pid_alive(pid, perch_entry(perch, PerchEntry::Info));
}

bool online_by_record(const fs::path& perch, const std::optional<InfoJson>& record) {
  if (!record || !numeric_pid(*record)) return entry_exists(perch_entry(perch, PerchEntry::Ready));
  return recorded_process_runs(perch, record);
}

}  // namespace

bool is_perch_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<std::vector<PerchDir>, std::string> list_perches(const fs::path& kivery) {
  const auto entries = list_directory(kivery);
  if (!entries) {
    return unexpected("cannot read the kivery " + path_text(kivery) + ": " + entries.error());
  }
  std::vector<PerchDir> perches;
  for (const auto& entry : *entries) {
    // The listing's own type, so that only a link costs a look at what it points to.
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    std::string id = path_text(entry.path().filename());
    // A name beginning with "." is the kivery's own (".registry", ".session-cache"), never a
    // perch, even when something made a directory of it.
    if (id.starts_with('.')) continue;
    const bool exact = utf8_path(id) == entry.path().filename();
    perches.push_back(PerchDir{std::move(id), entry.path(), exact});
  }
  return perches;
}

Result<std::vector<ShownPerch>, std::string> shown_perches(const fs::path& kivery,
                                                           const PerchSelection& selection) {
  auto perches = list_perches(kivery);
  if (!perches) return unexpected(perches.error());
  std::sort(perches->begin(), perches->end(),
            [](const PerchDir& a, const PerchDir& b) { return a.id < b.id; });
  std::vector<ShownPerch> shown;
  for (auto& perch : *perches) {
    auto record = read_perch_info(perch.path);
    if (record) {
      const PerchState state = record->state;
      if (state == PerchState::Dralt || state == PerchState::Zeult ||
          state == PerchState::Working) {
        continue;
      }
      if (state == PerchState::Morvik && !selection.include_morviks) continue;
    }
    const bool is_live = record && record->state == PerchState::Live;
    if (selection.live_only && !is_live) continue;
    const bool online = is_online(perch.path, record);
    if (!online && (!record || selection.online_only)) continue;
    shown.push_back(
        ShownPerch{.dir = std::move(perch), .record = std::move(record), .online = online});
  }
  return shown;
}

Result<void, std::string> write_join_process(const fs::path& perch, const JoinProcess& process) {
  const nlohmann::ordered_json json{
      {"pid", process.pid}, {"identity", process.identity}, {"session_id", process.session_id}};
  return replace_file(
      perch_entry(perch, PerchEntry::JoinProcess),
      json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
      FileSync::Durable);
}

std::vector<ReplacementFile> join_replacement_files(const fs::path& perch) {
  std::vector<ReplacementFile> found;
  for (const PerchEntry entry : {PerchEntry::Info, PerchEntry::JoinProcess, PerchEntry::Ready}) {
    auto files = replacement_files(perch_entry(perch, entry));
    found.insert(found.end(), files.begin(), files.end());
  }
  return found;
}

std::optional<JoinProcess> read_join_process(const fs::path& perch) {
  const auto text = read_file(perch_entry(perch, PerchEntry::JoinProcess));
  if (!text) return std::nullopt;
  JoinEvents events;
  if (!nlohmann::json::sax_parse(*text, &events)) return std::nullopt;
  if (events.pid.kind != JoinEvents::Value::Unsigned ||
      events.pid.number > std::numeric_limits<std::uint32_t>::max() ||
      events.identity.kind != JoinEvents::Value::Text || events.identity.text.empty() ||
      events.session.kind != JoinEvents::Value::Text) {
    return std::nullopt;
  }
  return JoinProcess{static_cast<std::uint32_t>(events.pid.number), std::move(events.identity.text),
                     std::move(events.session.text)};
}

bool recorded_process_runs(const fs::path& perch, const std::optional<InfoJson>& record) {
  if (!record) return false;
  const auto pid = numeric_pid(*record);
  if (pid && recorded_pid_runs(perch, *record, *pid)) return true;
  return record->parent_pid &&
         is_recorded_pid_alive(*record->parent_pid, perch_entry(perch, PerchEntry::Info));
}

bool is_online(const fs::path& perch) {
  if (!entry_exists(perch_entry(perch, PerchEntry::Ready))) return false;
  return online_by_record(perch, read_perch_info(perch));
}

bool is_online(const fs::path& perch, const std::optional<InfoJson>& record) {
  if (!entry_exists(perch_entry(perch, PerchEntry::Ready))) return false;
  return online_by_record(perch, record);
}

bool is_perch_online(const fs::path& kivery, std::string_view id) {
  const auto perch = perch_dir(kivery, id);
  return perch && is_online(*perch);
}

ReadyMarker ready_marker(const fs::path& perch) {
  if (!entry_exists(perch_entry(perch, PerchEntry::Ready))) return ReadyMarker::Absent;
  return recorded_process_runs(perch, read_perch_info(perch)) ? ReadyMarker::Backed
                                                              : ReadyMarker::Stale;
}

std::optional<std::uint32_t> holding_process(const fs::path& perch, std::uint32_t self) {
  if (!entry_exists(perch_entry(perch, PerchEntry::Ready))) return std::nullopt;
  const auto record = read_perch_info(perch);
  const auto pid = record ? numeric_pid(*record) : std::nullopt;
  if (!pid || *pid == self || !recorded_pid_runs(perch, *record, *pid)) return std::nullopt;
  return pid;
}

std::optional<PerchProcess> running_perch_process(const fs::path& perch) {
  const auto record = read_perch_info(perch);
  const auto pid = record ? numeric_pid(*record) : std::nullopt;
  if (!pid) return std::nullopt;
  PerchProcess process{*pid, recorded_identity(perch, *record, *pid),
                       perch_entry(perch, PerchEntry::Info)};
  if (!perch_process_runs(process)) return std::nullopt;
  return process;
}

bool perch_process_runs(const PerchProcess& process) {
  return process.identity ? is_process_running_as(process.pid, *process.identity)
                          : is_recorded_pid_alive(process.pid, process.record);
}

void terminate_perch_process(const fs::path& perch) {
  if (const auto process = running_perch_process(perch)) terminate_pid(process->pid);
}

Result<void, std::string> write_perch_marker(const fs::path& perch, PerchEntry marker) {
  return replace_file(perch_entry(perch, marker), "");
}

void clear_presence_markers(const fs::path& perch) {
  for (const PerchEntry marker : {PerchEntry::Ready, PerchEntry::Poison, PerchEntry::IdleReady}) {
    std::error_code ec;
    fs::remove(perch_entry(perch, marker), ec);
  }
}

bool holds_waiting_messages(const fs::path& perch) {
  if (const auto entries = list_directory(perch_entry(perch, PerchEntry::Inbox))) {
    for (const auto& entry : *entries) {
      std::error_code ec;
      if (entry.path().extension() == ".msg" && entry.is_regular_file(ec)) return true;
    }
  }
  std::error_code ec;
  if (fs::symlink_status(perch_entry(perch, PerchEntry::Spool), ec).type() ==
      fs::file_type::not_found) {
    return false;
  }
  const auto pending = pending_count(perch);
  return !pending || *pending > 0;
}

void clear_perch_markers(const fs::path& perch) {
  clear_presence_markers(perch);
  std::error_code ec;
  fs::remove(perch_entry(perch, PerchEntry::HasMessages), ec);
  // An inbox that is a link may lead out of the home; its files are not the perch's to remove.
  const fs::path inbox = perch_entry(perch, PerchEntry::Inbox);
  if (fs::is_symlink(inbox, ec)) return;
  const auto entries = list_directory(inbox);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::error_code type_ec;
    if (entry.path().extension() != ".msg" ||
        entry.symlink_status(type_ec).type() == fs::file_type::directory) {
      continue;
    }
    fs::remove(entry.path(), ec);
  }
}

}  // namespace kiv
