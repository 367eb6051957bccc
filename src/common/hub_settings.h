#pragma once
// The hub's settings, by environment as the rest of kiv: which NATS servers (KIV_HUB), with which
// credentials (KIV_HUB_CREDS), which CA for TLS (KIV_HUB_CA), and whether a hub off this machine
// may be reached without TLS (KIV_HUB_INSECURE=1). With KIV_HUB unset or empty there is no hub,
// and kiv is one machine's alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

struct HubServer {
  std::string url = {};   // as given, e.g. "nats://127.0.0.1:4222"
  bool tls = false;       // tls://
  std::string host = {};  // without brackets
  bool loopback = false;
};

// The credentials file's two kinds: a first line "user:password", or a NATS credentials file
// (recognised by its user JWT block), which the NATS client reads itself.
struct HubCredentials {
  std::filesystem::path file = {};
  bool nats_credentials = false;
  std::string user = {};  // the hub user: user:password's user, or a credentials file's JWT's name
  std::string password = {};  // user:password only
};

struct HubSettings {
  std::vector<HubServer> servers = {};  // never empty
  std::string shown = {};               // the servers as KIV_HUB gives them, for messages
  std::optional<HubCredentials> credentials = {};
  std::optional<std::filesystem::path> ca = {};
  bool insecure = false;
};

// The settings from KIV_HUB's text and the other three variables' values (none when unset):
// none when `hub` is empty; otherwise the settings, or why they are refused: a URL that is not
// nats:// or tls:// with a host, that carries a user or password, or that leads off this machine
// without TLS unless `insecure` is "1"; a KIV_HUB_INSECURE that is neither empty nor "1"; a
// credentials file that is not there, not its user's, readable by others, or of neither kind, or
// whose user JWT names no user;
// a CA file that is not there. Reads the files it names.
Result<std::optional<HubSettings>, std::string> parse_hub_settings(
    std::string_view hub, const std::optional<std::string>& creds,
    const std::optional<std::string>& ca, const std::optional<std::string>& insecure);

// The same from the environment. Reads only KIV_HUB when it is unset or empty.
Result<std::optional<HubSettings>, std::string> hub_settings_from_environment();

}  // namespace kiv
