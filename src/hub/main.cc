// kiv-hub: the NATS side of kiv's hub. kiv starts it only when KIV_HUB is set, writes one request
// as a JSON line to its standard input and reads its answer as JSON lines on its standard output
// (common/hub.h); its settings are kiv's, read from the same environment. Linked with the NATS
// client library, which kiv itself never loads.

#include <cstdlib>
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
  // A join's connection outlives a hub that restarts; a command's gives up after one round.
  auto link = kiv::connect_hub(
      **settings, op == "join" ? kiv::Persistence::KeepTrying : kiv::Persistence::OneRound);
  if (!link) return failure(link.error());
  if (op == "join") {
    const int status = kiv::hub_join(**link, request);
    link->reset();
    nats_Close();
    return status;
  }
  kiv::Result<Json, kiv::HubFault> done =
      kiv::unexpected(kiv::HubFault{"kiv-hub: no such request: " + op});
  if (op == "send") {
    done = kiv::hub_send(**link, request);
  } else if (op == "perches") {
    done = kiv::hub_list(**link, request);
  } else if (op == "probe") {
    done = kiv::hub_probe(**link, request);
  }
  // The answer is written whole (and flushed) and nothing waits on the hub any more: a send's
  // message is in the stream, acknowledged. kiv goes on only once this process has ended, so it
  // ends now: closing the connection, the client library's threads and the TLS library in order
  // would only make kiv wait, and the system closes the socket all the same.
  std::_Exit(done ? answer(*done) : failure(done.error().text));
}
