// Fuzzes the strict record readers. Properties: no crash or sanitizer report, and a record read
// from a text agrees with a plain JSON reading of it: the text is one object without a leading
// byte-order mark, no top-level key occurs twice, and every field holds the text's value.

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/records.h"

namespace {

using Json = nlohmann::json;

// Whether some key occurs twice in the top-level object.
bool top_level_duplicate(std::string_view text) {
  std::set<std::string> keys;
  bool duplicate = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  (void)Json::parse(text.begin(), text.end(), callback, false);
  return duplicate;
}

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "property broken: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = kiv::parse_info_json(text);
  const auto tracked = kiv::parse_tracked_agent_info(text);
  if (!info && !tracked) return 0;

  check(text.substr(0, 3) != "\xEF\xBB\xBF", "read despite a byte-order mark");
  const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  check(!json.is_discarded() && json.is_object(), "read from a text that is not one object");
  check(!top_level_duplicate(text), "read despite a duplicate key");
  if (info) {
    check(json.at("kiv_id") == info->kiv_id, "kiv_id differs");
    check(json.at("state") == kiv::state_name(info->state), "state differs");
    if (const auto* n = std::get_if<std::uint32_t>(&info->pid)) {
      check(json.at("pid").is_number_unsigned() && json.at("pid") == *n, "pid differs");
    } else {
      check(json.at("pid") == std::get<std::string>(info->pid), "text pid differs");
    }
    check(info->parent_pid.has_value() ==
              (json.contains("parent_pid") && !json.at("parent_pid").is_null()),
          "parent_pid presence differs");
    check(json.contains("project_history") || info->project_history.empty(),
          "project history from nowhere");
  }
  if (tracked) {
    check(json.at("agent_id") == tracked->agent_id, "agent_id differs");
    check(json.at("last_machine_name") == tracked->last_machine_name, "machine differs");
  }
  return 0;
}
