#include "common/hub_settings.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "common/file_system.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as dotted digits.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Result<HubServer, std::string> parse_server(std::string_view url, bool insecure) {
  HubServer server{.url = std::string(url)};
  std::string_view rest;
  if (url.starts_with("nats://")) {
    rest = url.substr(7);
  } else if (url.starts_with("tls://")) {
    rest = url.substr(6);
    server.tls = true;
  } else {
    return unexpected("KIV_HUB: \"" + std::string(url) + "\" is not a nats:// or tls:// URL");
  }
  const auto authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    // A password in the environment is seen by every process of the user's that lists it.
    return unexpected("KIV_HUB: \"" + std::string(url) +
                      "\" carries a user or password; put them in the file KIV_HUB_CREDS names");
  }
  if (authority.size() != rest.size() && rest.substr(authority.size()) != "/") {
    return unexpected("KIV_HUB: \"" + std::string(url) + "\" has a path; a hub URL has none");
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return unexpected("KIV_HUB: \"" + std::string(url) + "\" has no host");
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return unexpected("KIV_HUB: \"" + std::string(url) + "\" has no host");
  server.host = std::string(host);
  server.loopback = is_loopback_host(host);
  if (!server.tls && !server.loopback && !insecure) {
    return unexpected("KIV_HUB: \"" + std::string(url) +
                      "\" is not on this machine and not tls://: set KIV_HUB_INSECURE=1 to reach "
                      "it without TLS");
  }
  return server;
}

// Base64url without padding (as a JWT's parts are); none for text that is not.
std::optional<std::string> base64url_decoded(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '-' || c == '+') value = 62;
    if (c == '_' || c == '/') value = 63;
    if (c == '=') break;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The user a NATS credentials file names: its user JWT's "name" claim (the JWT's payload, the
// second of its dot-separated parts, is base64url JSON). The hub does not read it, but kiv's
// names on the hub carry it, as the hub's permissions for that user do.
std::optional<std::string> jwt_user(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN NATS USER JWT-----";
  auto at = text.find(kBegin);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kBegin.size());
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  const std::string_view jwt = text.substr(0, text.find_first_of("\r\n- "));
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first == std::string_view::npos ? jwt.size() : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto payload = base64url_decoded(jwt.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  const auto name = claims.find("name");
  if (name == claims.end() || !name->is_string() || name->get<std::string>().empty()) {
    return std::nullopt;
  }
  return name->get<std::string>();
}

Result<HubCredentials, std::string> read_credentials(const fs::path& file) {
  const std::string shown = "KIV_HUB_CREDS: " + path_text(file);
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return unexpected(shown + " is not a file");
  const auto owner = entry_owner(file);
  if (owner.trust == EntryTrust::OtherOwner) return unexpected(shown + " is not the user's own");
  using fs::perms;
  const perms others = perms::group_all | perms::others_all;
  if ((status.permissions() & others) != perms::none) {
    return unexpected(shown + " may be read or written by others (chmod 600 it)");
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return unexpected(shown + " cannot be read");
  HubCredentials credentials{.file = file};
  if (text.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    credentials.nats_credentials = true;
    auto user = jwt_user(text);
    if (!user) return unexpected(shown + ": its user JWT names no user (no \"name\" claim)");
    credentials.user = std::move(*user);
    return credentials;
  }
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const auto colon = first.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return unexpected(shown +
                      " holds neither a first line user:password nor a NATS credentials file");
  }
  credentials.user = std::string(first.substr(0, colon));
  credentials.password = std::string(first.substr(colon + 1));
  return credentials;
}

}  // namespace

Result<std::optional<HubSettings>, std::string> parse_hub_settings(
    std::string_view hub, const std::optional<std::string>& creds,
    const std::optional<std::string>& ca, const std::optional<std::string>& insecure) {
  if (trimmed(hub).empty()) return std::optional<HubSettings>{};
  HubSettings settings{.shown = std::string(trimmed(hub))};
  if (insecure && !insecure->empty()) {
    if (*insecure != "1") return unexpected(std::string("KIV_HUB_INSECURE is 1 or unset"));
    settings.insecure = true;
  }
  std::string_view rest = hub;
  while (true) {
    const auto comma = rest.find(',');
    const auto url = trimmed(rest.substr(0, comma));
    if (url.empty()) return unexpected("KIV_HUB: \"" + std::string(hub) + "\" has an empty URL");
    auto server = parse_server(url, settings.insecure);
    if (!server) return unexpected(server.error());
    settings.servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (creds && !creds->empty()) {
    auto credentials = read_credentials(utf8_path(*creds));
    if (!credentials) return unexpected(credentials.error());
    settings.credentials = std::move(*credentials);
  }
  if (ca && !ca->empty()) {
    const fs::path file = utf8_path(*ca);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      return unexpected("KIV_HUB_CA: " + path_text(file) + " is not a file");
    }
    settings.ca = file;
  }
  return std::optional<HubSettings>(std::move(settings));
}

Result<std::optional<HubSettings>, std::string> hub_settings_from_environment() {
  const EnvVar hub = read_env("KIV_HUB");
  if (!hub.present || hub.lossy_text.empty()) return std::optional<HubSettings>{};
  return parse_hub_settings(hub.lossy_text, read_env("KIV_HUB_CREDS").text,
                            read_env("KIV_HUB_CA").text, read_env("KIV_HUB_INSECURE").text);
}

}  // namespace kiv
