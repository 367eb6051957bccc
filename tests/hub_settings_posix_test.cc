// The hub's settings as the environment gives them: what is taken and what is refused (the
// credentials file by its POSIX modes; a Windows kiv reaches no hub).

#include "common/hub_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(HubSettingsTest, NoHubWithoutKivHub) {
  for (const char* hub : {"", "  "}) {
    auto settings = parse_hub_settings(hub, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(settings) << hub;
    EXPECT_FALSE(settings->has_value()) << hub;
  }
}

TEST(HubSettingsTest, UrlsTakenAndRefused) {
  struct Case {
    std::string hub;
    std::optional<std::string> insecure;
    bool taken;
    std::string refusal = {};  // a part of the refusal's text
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {}, true},
      {"nats://localhost", {}, true},
      {"nats://[::1]:4222", {}, true},
      {"tls://hub.example.org:4222", {}, true},
      {"tls://a:1, tls://b:2,tls://c:3", {}, true},
      {"nats://hub.example.org:4222", {}, false, "KIV_HUB_INSECURE=1"},
      {"nats://hub.example.org:4222", "1", true},
      {"nats://127.0.0.1.example.org", {}, false, "not on this machine"},
      {"nats://alice:secret@127.0.0.1:4222", {}, false, "carries a user or password"},
      {"tls://alice@hub.example.org", {}, false, "carries a user or password"},
      {"http://127.0.0.1:4222", {}, false, "not a nats:// or tls:// URL"},
      {"127.0.0.1:4222", {}, false, "not a nats:// or tls:// URL"},
      {"nats://:4222", {}, false, "has no host"},
      {"nats://127.0.0.1:4222/x", {}, false, "has a path"},
      {"nats://127.0.0.1,,nats://127.0.0.2", {}, false, "an empty URL"},
      {"nats://127.0.0.1", "yes", false, "KIV_HUB_INSECURE is 1 or unset"},
  };
  for (const auto& c : cases) {
    auto settings = parse_hub_settings(c.hub, std::nullopt, std::nullopt, c.insecure);
    ASSERT_EQ(settings.has_value(), c.taken) << c.hub << (settings ? "" : ": " + settings.error());
    if (c.taken) {
      ASSERT_TRUE(settings->has_value()) << c.hub;
      EXPECT_FALSE((*settings)->servers.empty()) << c.hub;
    } else {
      EXPECT_NE(settings.error().find(c.refusal), std::string::npos)
          << c.hub << ": " << settings.error();
    }
  }
  auto three = parse_hub_settings("tls://a:1, tls://b:2,tls://c:3", {}, {}, {});
  ASSERT_TRUE(three && *three);
  ASSERT_EQ((*three)->servers.size(), 3u);
  EXPECT_EQ((*three)->servers[1].url, "tls://b:2");
  EXPECT_TRUE((*three)->servers[1].tls);
  EXPECT_EQ((*three)->servers[2].host, "c");
}

TEST(HubSettingsTest, CredentialsFilesTakenAndRefused) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    fs::perms modes;
    bool taken;
    std::string refusal = {};
  };
  const auto own = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"plain", "alice:s3cr:et\n", own, true},
      {"crlf", "alice:secret\r\nignored\n", own, true},
      // The user JWT's payload names the user (base64url, with "_" in it).
      {"jwt",
       "-----BEGIN NATS USER JWT-----\n"
       "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ."
       "eyJqdGkiOiJRNz8_IiwibmFtZSI6InRlYW0ubGVhZD4iLCJuYXRzIjp7InR5cGUiOiJ1c2VyIn19.c2ln\n"
       "------END NATS USER JWT------\n\n"
       "-----BEGIN USER NKEY SEED-----\nSUAM\n------END USER NKEY SEED------\n",
       own, true},
      {"jwt-unnamed",
       "-----BEGIN NATS USER "
       "JWT-----\neyJ0eXAiOiJKV1QifQ.eyJqdGkiOiJRNyIsIm5hdHMiOnsidHlwZSI6InVzZXIifX0.c2ln\n"
       "------END NATS USER JWT------\n",
       own, false, "names no user"},
      {"jwt-garbled", "-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n", own,
       false, "names no user"},
      {"group", "alice:secret\n", own | fs::perms::group_read, false, "read or written by others"},
      {"others", "alice:secret\n", own | fs::perms::others_read, false,
       "read or written by others"},
      {"nocolon", "alice\n", own, false, "neither a first line user:password"},
      {"nouser", ":secret\n", own, false, "neither a first line user:password"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    write_file(file, c.content);
    fs::permissions(file, c.modes);
    auto settings =
        parse_hub_settings("nats://127.0.0.1:4222", path_text(file), std::nullopt, std::nullopt);
    ASSERT_EQ(settings.has_value(), c.taken) << c.name << (settings ? "" : ": " + settings.error());
    if (!c.taken) {
      EXPECT_NE(settings.error().find(c.refusal), std::string::npos)
          << c.name << ": " << settings.error();
      EXPECT_NE(settings.error().find("KIV_HUB_CREDS"), std::string::npos) << c.name;
    }
  }
  auto plain = parse_hub_settings("nats://127.0.0.1", path_text(dir.path() / "plain"), {}, {});
  ASSERT_TRUE(plain && *plain && (*plain)->credentials);
  EXPECT_EQ((*plain)->credentials->user, "alice");
  EXPECT_EQ((*plain)->credentials->password, "s3cr:et");
  auto jwt = parse_hub_settings("nats://127.0.0.1", path_text(dir.path() / "jwt"), {}, {});
  ASSERT_TRUE(jwt && *jwt && (*jwt)->credentials);
  EXPECT_TRUE((*jwt)->credentials->nats_credentials);
  EXPECT_EQ((*jwt)->credentials->user, "team.lead>");
  auto missing = parse_hub_settings("nats://127.0.0.1", path_text(dir.path() / "none"), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("is not a file"), std::string::npos);
  auto no_ca = parse_hub_settings("tls://127.0.0.1", {}, path_text(dir.path() / "none"), {});
  ASSERT_FALSE(no_ca);
  EXPECT_NE(no_ca.error().find("KIV_HUB_CA"), std::string::npos);
}

}  // namespace
}  // namespace kiv
