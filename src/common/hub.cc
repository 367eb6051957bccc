#include "common/hub.h"

#include <chrono>
#include <iterator>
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
// How long a helper asked to let its hold go may take before it is ended.
constexpr std::chrono::seconds kLeaveWait{5};
// The pauses before each start of a join's helper that ended by itself, while starts fail: the
// first at once, then growing, so that a helper that dies as it starts does not spin; after the
// last the join gives up. A helper that held its perch this long counts as started afresh.
constexpr std::chrono::milliseconds kRestartPauses[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
constexpr std::chrono::minutes kSteadyHold{1};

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

// "0.5 s", "2 s".
std::string seconds_text(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    text += '.';
    text += std::to_string(ms % 1000 / 100);
  }
  text += " s";
  return text;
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
                                                        const fs::path& perch,
                                                        const CancelSignal* cancel) {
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
  const ChildLine line = read_child_line(**child, Clock::now() + kHoldLimit, cancel);
  if (line.kind == ChildLineKind::Cancelled) {
    // A helper that holds the perch by now lets it go once its input ends.
    close_child_input(**child);
    (void)finish_child(**child, Clock::now() + kLeaveWait);
    return unexpected("the hold of " + std::string(id) + " on " + hub_named(**settings) +
                      " was given up before the hub answered");
  }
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
  return std::optional<HubHold>(HubHold{.helper = std::move(*child),
                                        .shown = hub_named(**settings),
                                        .home = home,
                                        .id = std::string(id),
                                        .perch = perch});
}

Result<void, std::string> keep_hub_hold(HubHold& hold, const CancelSignal& stop,
                                        const std::function<void(const std::string&)>& note) {
  const std::string helper_of = "the hub helper of perch " + hold.id;
  auto held_since = Clock::now();
  std::size_t tries = 0;  // starts since the last helper that held the perch for a while
  while (hold.helper) {
    // Once it holds the perch the helper writes nothing more, and its output closes when it
    // ends, however it ends: the read wakes at once then, or when the join leaves.
    ChildLine line;
    do {
      line = read_child_line(*hold.helper, Clock::now() + std::chrono::hours(1), &stop);
      if (line.kind == ChildLineKind::Cancelled) return {};
    } while (line.kind == ChildLineKind::Line || line.kind == ChildLineKind::TimedOut);
    const int status = finish_child(*hold.helper, Clock::now() + kLeaveWait);
    hold.helper.reset();
    if (Clock::now() - held_since >= kSteadyHold) tries = 0;
    const std::string ended =
        helper_of + (status < 0 ? std::string(" ended by a signal")
                                : " ended with exit status " + std::to_string(status));
    // Helpers that end soon after each start are not started without end either.
    if (tries == std::size(kRestartPauses)) {
      return unexpected(ended + " once more, after " + std::to_string(tries) +
                        " starts within a minute: it is not started again");
    }
    note(ended + "; starting it again");
    for (std::size_t now_tries = 1; !hold.helper; ++now_tries) {
      if (wait_for_cancel(&stop, kRestartPauses[tries++])) return {};
      auto again = hold_on_hub(hold.home, hold.id, hold.perch, &stop);
      if (stop.raised()) {
        if (again && *again) hold = std::move(**again);
        return {};
      }
      if (again && *again) {
        hold = std::move(**again);
        held_since = Clock::now();
        note(helper_of + " holds it on " + hold.shown + " again");
        break;
      }
      const std::string last = again ? hold.shown + " is no longer set" : again.error();
      if (tries == std::size(kRestartPauses)) {
        return unexpected(ended + ", and could not be started again (" + std::to_string(now_tries) +
                          (now_tries == 1 ? " try" : " tries") + "): " + last);
      }
      note(helper_of + " could not hold it again: " + last + "; trying again in " +
           seconds_text(kRestartPauses[tries]));
    }
  }
  return {};
}

void leave_hub(HubHold& hold) {
  if (!hold.helper) return;
  close_child_input(*hold.helper);
  (void)finish_child(*hold.helper, Clock::now() + kLeaveWait);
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
