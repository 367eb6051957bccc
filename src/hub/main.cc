// kiv-hub: the NATS side of kiv's hub. kiv starts it only when KIV_HUB is set, writes one request
// as a JSON line to its standard input and reads its answer as JSON lines on its standard output
// (common/hub.h); its settings are kiv's, read from the same environment. Linked with the NATS
// client library, which kiv itself never loads.

#include <iostream>
#include <string>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "common/hub_settings.h"
#include "common/standard_streams.h"
#include "hub/hub_ops.h"

namespace {

using Json = nlohmann::json;

int answer(const Json& json) {
  std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  return json.value("ok", false) ? 0 : 1;
}

int failure(const std::string& text) {
  return answer(Json{{"ok", false}, {"error", text}});
}

}  // namespace

int main() {
  kiv::ignore_broken_pipes();
  std::string line;
  if (!std::getline(std::cin, line)) return failure("kiv-hub: no request on standard input");
  const Json request = Json::parse(line, nullptr, false);
  if (!request.is_object()) return failure("kiv-hub: the request is no JSON object");
  auto settings = kiv::hub_settings_from_environment();
  if (!settings) return failure(settings.error());
  if (!*settings) return failure("kiv-hub: KIV_HUB is not set");
  const std::string op = request.value("op", "");
  int status = 1;
  {
    // A join's connection outlives a hub that restarts; a command's gives up after one round.
    auto link = kiv::connect_hub(
        **settings, op == "join" ? kiv::Persistence::KeepTrying : kiv::Persistence::OneRound);
    if (!link) return failure(link.error());
    kiv::Result<Json, kiv::HubFault> done =
        kiv::unexpected(kiv::HubFault{"kiv-hub: no such request: " + op});
    if (op == "join") {
      status = kiv::hub_join(**link, request);
      link->reset();
      nats_Close();
      return status;
    }
    if (op == "send") {
      done = kiv::hub_send(**link, request);
    } else if (op == "perches") {
      done = kiv::hub_list(**link, request);
    } else if (op == "probe") {
      done = kiv::hub_probe(**link, request);
    }
    status = done ? answer(*done) : failure(done.error().text);
  }
  nats_Close();
  return status;
}
