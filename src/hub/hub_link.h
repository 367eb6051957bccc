#pragma once
// kiv-hub's connection to the hub: the NATS connection and its JetStream context, made from
// kiv's hub settings, and the words of what went wrong, each naming the hub.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "common/hub_settings.h"
#include "common/result.h"

namespace kiv {

struct HubLink {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::string shown;  // "the hub <KIV_HUB>"
  // The hub user kiv speaks as: the credentials' user; empty on a hub without users (its name
  // on the hub is then "=", one user that every connection shares).
  std::string user;
  int nodes = 1;  // the servers of the hub's cluster that this connection knows of
  // The last error the server sent on its own (a permission refused), for the words of a call
  // that failed by it; written by the client library's thread.
  std::mutex mutex;
  std::string async_error;
  // Set by the client library's thread when a lost connection is made again, so that a join says
  // at once that it is back (its presence may have gone meanwhile).
  std::atomic<bool> reconnected{false};

  HubLink() = default;
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;
  ~HubLink();
};

// How long a connection keeps trying: a command gives up after one round of the servers, within
// 2 s; a join keeps reconnecting for as long as it runs, and pings the hub so that it finds a
// connection that a broken network left open within 15 s, not when TCP gives up on it.
enum class Persistence { OneRound, KeepTrying };

// Connects to the hub. The error says that the hub cannot be reached, or what it refused.
Result<std::unique_ptr<HubLink>, std::string> connect_hub(const HubSettings& settings,
                                                          Persistence persistence);

// "<the hub ...>: <what>: <the client's or server's words>", and whether it is a refusal of the
// credentials or of a permission (never a matter of waiting).
struct HubFault {
  std::string text;
  bool refused = false;
};
HubFault hub_fault(HubLink& link, const std::string& what, natsStatus status,
                   jsErrCode code = static_cast<jsErrCode>(0));

// Whether the last error the server sent on its own refused a permission or the credentials.
bool refused_meanwhile(HubLink& link);
void forget_async_error(HubLink& link);

}  // namespace kiv
