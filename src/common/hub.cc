#include "common/hub.h"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A send may wait 2 s for a server and keep publishing for 15 s while its stream has no leader;
// the helper gives up by itself before these.
constexpr std::chrono::seconds kSendLimit{20};
constexpr std::chrono::seconds kLookLimit{6};
// A join's setting up on the hub may wait out a cluster's failover (up to 15 s) too.
constexpr std::chrono::seconds kHoldLimit{20};

std::string hub_named(const HubSettings& settings) {
  return "the hub " + settings.shown;
}

// Runs the helper on one request and returns its answer: the last line it wrote, as JSON, when
// it says ok; its error (which names the hub) otherwise.
Result<Json, std::string> ask_helper(const HubSettings& settings, const Json& request,
                                     std::chrono::seconds limit) {
  const fs::path helper = hub_helper_path();
  std::error_code ec;
  if (!fs::exists(helper, ec)) {
    return unexpected("this kiv cannot reach " + hub_named(settings) + ": its hub helper " +
                      path_text(helper) +
                      " is not installed (kiv for Windows has no NATS client; unset KIV_HUB to "
                      "stay on this machine)");
  }
  auto child = start_piped_child({path_text(helper)});
  if (!child) {
    return unexpected("cannot reach " + hub_named(settings) + ": " + child.error());
  }
  const auto deadline = Clock::now() + limit;
  if (auto written = write_child_input(**child, request.dump() + "\n"); !written) {
    (void)finish_child(**child, deadline);
    return unexpected("cannot reach " + hub_named(settings) + ": the hub helper ended early");
  }
  close_child_input(**child);
  std::optional<Json> answer;
  for (;;) {
    const ChildLine line = read_child_line(**child, deadline);
    if (line.kind != ChildLineKind::Line) {
      if (line.kind == ChildLineKind::TimedOut) {
        return unexpected(hub_named(settings) + " did not answer within " +
                          std::to_string(limit.count()) + " s");
      }
      break;
    }
    auto parsed = Json::parse(line.text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) answer = std::move(parsed);
  }
  const int status = finish_child(**child, deadline);
  if (!answer) {
    return unexpected(hub_named(settings) + ": the hub helper gave no answer (exit status " +
                      std::to_string(status) + ")");
  }
  if (!answer->value("ok", false)) {
    return unexpected(answer->value("error", hub_named(settings) + ": the hub helper failed"));
  }
  return std::move(*answer);
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

fs::path hub_helper_path() {
  const auto program = current_executable();
  const fs::path dir = program ? program->parent_path() : fs::path(".");
  fs::path helper = dir / "kiv-hub";
  if (program && program->extension() == ".exe") helper += ".exe";
  return helper;
}

Result<HubSend, std::string> send_through_hub(const HubSettings& settings, const fs::path& home,
                                              const HubMessage& message) {
  const Json request = {{"op", "send"},
                        {"home", path_text(home)},
                        {"target", message.target},
                        {"sender", message.sender},
                        {"body", message.body},
                        {"message_id", message.refs.message_id},
                        {"in_reply_to", message.refs.in_reply_to}};
  auto answer = ask_helper(settings, request, kSendLimit);
  if (!answer) return unexpected(answer.error());
  const std::string result = answer->value("result", "");
  if (result == "unknown") return HubSend::Unknown;
  if (result == "empty") return HubSend::Empty;
  if (result == "present") return HubSend::Present;
  if (result == "absent") return HubSend::Absent;
  return unexpected(hub_named(settings) + ": the hub helper answered \"" + result + "\"");
}

Result<std::optional<Addressing>, std::string> offer_to_hub(const fs::path& home,
                                                            const CheckedMessage& message) {
  auto settings = hub_settings_from_environment();
  if (!settings) return unexpected(settings.error());
  if (!*settings || message.addressing == Addressing::Live) return std::optional<Addressing>{};
  HubMessage offered{.target = message.target,
                     .sender = message.sender,
                     .body = message.body,
                     .refs = message.refs};
  if (offered.refs.message_id.empty()) offered.refs.message_id = new_message_id();
  auto sent = send_through_hub(**settings, home, offered);
  if (!sent) return unexpected(sent.error());
  switch (*sent) {
    case HubSend::Unknown:
      return std::optional<Addressing>{};
    case HubSend::Empty:
      return std::optional<Addressing>(Addressing::EmptyMessage);
    case HubSend::Present:
      return std::optional<Addressing>(Addressing::Live);
    case HubSend::Absent:
      return std::optional<Addressing>(Addressing::Waiting);
  }
  return std::optional<Addressing>{};
}

Result<std::vector<HubPerch>, std::string> hub_perches(const HubSettings& settings,
                                                       const fs::path& home) {
  auto answer = ask_helper(settings, {{"op", "perches"}, {"home", path_text(home)}}, kLookLimit);
  if (!answer) return unexpected(answer.error());
  std::vector<HubPerch> perches;
  for (const auto& entry : answer->value("perches", Json::array())) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    perches.push_back(HubPerch{.id = entry["id"].get<std::string>(),
                               .present = entry.value("present", false),
                               .machine = entry.value("machine", ""),
                               .activity = optional_text(entry, "activity"),
                               .since = optional_text(entry, "since"),
                               .pending = entry.value("pending", std::uint64_t{0})});
  }
  return perches;
}

Result<std::optional<HubHold>, std::string> hold_on_hub(const fs::path& home, std::string_view id,
                                                        const fs::path& perch) {
  auto settings = hub_settings_from_environment();
  if (!settings) return unexpected(settings.error());
  if (!*settings) return std::optional<HubHold>{};
  const fs::path helper = hub_helper_path();
  std::error_code ec;
  if (!fs::exists(helper, ec)) {
    return unexpected("this kiv cannot reach " + hub_named(**settings) + ": its hub helper " +
                      path_text(helper) + " is not installed");
  }
  auto child = start_piped_child({path_text(helper)});
  if (!child) return unexpected("cannot reach " + hub_named(**settings) + ": " + child.error());
  const Json request = {{"op", "join"},
                        {"home", path_text(home)},
                        {"id", std::string(id)},
                        {"perch", path_text(perch)}};
  if (auto written = write_child_input(**child, request.dump() + "\n"); !written) {
    return unexpected("cannot reach " + hub_named(**settings) + ": the hub helper ended early");
  }
  const ChildLine line = read_child_line(**child, Clock::now() + kHoldLimit);
  if (line.kind != ChildLineKind::Line) {
    return unexpected(hub_named(**settings) + " did not answer within " +
                      std::to_string(kHoldLimit.count()) + " s");
  }
  const Json answer = Json::parse(line.text, nullptr, false);
  if (!answer.is_object() || !answer.value("ok", false)) {
    return unexpected(answer.is_object()
                          ? answer.value("error", hub_named(**settings) + ": the hub helper failed")
                          : hub_named(**settings) + ": the hub helper answered " + line.text);
  }
  return std::optional<HubHold>(HubHold{std::move(*child), hub_named(**settings)});
}

void leave_hub(HubHold& hold) {
  if (!hold.helper) return;
  close_child_input(*hold.helper);
  (void)finish_child(*hold.helper, Clock::now() + std::chrono::seconds(5));
  hold.helper.reset();
}

std::vector<HubProbeRow> probe_hub(const HubSettings& settings, const fs::path& home) {
  auto answer = ask_helper(settings, {{"op", "probe"}, {"home", path_text(home)}}, kLookLimit);
  if (!answer) return {HubProbeRow{.name = "hub", .detail = answer.error()}};
  std::vector<HubProbeRow> rows;
  for (const auto& row : answer->value("rows", Json::array())) {
    if (!row.is_object()) continue;
    rows.push_back(HubProbeRow{.name = row.value("name", "hub"),
                               .detail = row.value("detail", ""),
                               .ok = row.value("ok", false),
                               .warn = row.value("warn", false)});
  }
  return rows;
}

}  // namespace kiv
