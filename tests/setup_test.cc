// kiv setup: the MCP server entry and the hooks merged into a project's files, idempotent and
// removable, on real files of a temporary directory.

#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "kiv/setup.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::kKiv;

// A project whose files already hold other servers, other hooks (one on an event kiv also uses)
// and keys kiv does not know.
const char* kSettings = R"json({
  "permissions": {"allow": ["Bash(make:*)"]},
  "hooks": {
    "SessionStart": [{"matcher": "startup", "hooks": [{"type": "command", "command": "echo hi"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "./check.sh"}]}]
  },
  "model": "something"
})json";
const char* kServers =
    R"({"mcpServers": {"other": {"command": "npx", "args": ["-y", "x"]}}, "extra": 1})";

class SetupTest : public ::testing::Test {
 protected:
  testing::TempDir project_;
  fs::path program_ = fs::path("/opt/kiv tools/bin/kiv");
  fs::path settings() const { return project_.path() / ".claude" / "settings.json"; }
  fs::path servers() const { return project_.path() / ".mcp.json"; }
  Json read(const fs::path& path) const { return Json::parse(testing::read_file_or_empty(path)); }

  std::vector<std::string> setup(bool remove) {
    const auto outcome = setup_project(project_.path(), program_, remove);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    return outcome ? outcome->changes : std::vector<std::string>{};
  }
};

TEST_F(SetupTest, MergesIntoExistingFilesIdempotentlyAndRemovesExactlyItsOwn) {
  fs::create_directories(settings().parent_path());
  testing::write_file(settings(), kSettings);
  testing::write_file(servers(), kServers);

  EXPECT_EQ(setup(false).size(), 8u) << "the server, six hooks and the permission rule";
  const Json s = read(settings());
  EXPECT_EQ(s["permissions"], Json::parse(R"json({"allow": ["Bash(make:*)", "mcp__kiv"]})json"));
  EXPECT_EQ(s["model"], "something");
  EXPECT_EQ(s["hooks"]["PreToolUse"], Json::parse(kSettings)["hooks"]["PreToolUse"]);
  ASSERT_EQ(s["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(s["hooks"]["SessionStart"][0]["hooks"][0]["command"], "echo hi");
  std::string quoted = "\"";
  quoted += path_text(program_.generic_string());
  quoted += '"';
  for (const auto& [event, sub, group_index] : {std::tuple{"SessionStart", "session-start", 1},
                                                {"UserPromptSubmit", "prompt", 0},
                                                {"PostToolBatch", "post-tool-batch", 0},
                                                {"Stop", "stop", 0},
                                                {"SessionEnd", "session-end", 0}}) {
    const Json& group = s["hooks"][event][group_index];
    EXPECT_EQ(group["matcher"], "");
    EXPECT_EQ(
        group["hooks"],
        Json::array({{{"type", "command"}, {"command", quoted + " hook " + sub}, {"timeout", 10}}}))
        << event;
  }
  // The second stop hook waits in the background while the session is idle, for up to a day,
  // and its exit status 2 wakes the model.
  ASSERT_EQ(s["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(s["hooks"]["Stop"][1], Json({{"matcher", ""},
                                         {"hooks", Json::array({{{"type", "command"},
                                                                 {"command", quoted + " hook idle"},
                                                                 {"timeout", 86400},
                                                                 {"async", true},
                                                                 {"asyncRewake", true}}})}}));
  const Json m = read(servers());
  EXPECT_EQ(m["extra"], 1);
  EXPECT_EQ(m["mcpServers"]["other"], Json::parse(kServers)["mcpServers"]["other"]);
  EXPECT_EQ(m["mcpServers"]["kiv"],
            Json({{"command", path_text(program_)}, {"args", Json::array({"mcp"})}}));

  const std::string settings_text = testing::read_file_or_empty(settings());
  const std::string servers_text = testing::read_file_or_empty(servers());
  EXPECT_TRUE(setup(false).empty());
  EXPECT_EQ(testing::read_file_or_empty(settings()), settings_text)
      << "a second run changes nothing";
  EXPECT_EQ(testing::read_file_or_empty(servers()), servers_text);

  // kiv moved: its entries are replaced, not doubled; the rule names no path and stays.
  program_ = fs::path("/usr/bin/kiv");
  EXPECT_EQ(setup(false).size(), 7u);
  EXPECT_EQ(read(settings())["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(read(settings())["permissions"]["allow"].size(), 2u);

  EXPECT_EQ(setup(true).size(), 8u);
  EXPECT_EQ(read(settings()), Json::parse(kSettings));
  EXPECT_EQ(read(servers()), Json::parse(kServers));
  EXPECT_TRUE(setup(true).empty());
}

TEST_F(SetupTest, FreshProjectGetsBothFilesAndRemoveLeavesThemEmpty) {
  EXPECT_EQ(setup(false).size(), 8u);
  EXPECT_TRUE(fs::exists(settings()));
  EXPECT_TRUE(fs::exists(servers()));
  EXPECT_EQ(read(settings())["permissions"], Json::parse(R"json({"allow": ["mcp__kiv"]})json"));
  EXPECT_EQ(setup(true).size(), 8u);
  EXPECT_EQ(read(settings()), Json::object());
  EXPECT_EQ(read(servers()), Json::object());
}

TEST_F(SetupTest, RefusesWhatItCannotMergeAndChangesNothing) {
  struct Case {
    const char* settings;
    const char* servers;
  } cases[] = {
      {"{\"hooks\": [", nullptr},
      {"[1, 2]", nullptr},
      {"{\"hooks\": {\"Stop\": {}}}", nullptr},
      {"{\"permissions\": []}", nullptr},
      {"{\"permissions\": {\"allow\": \"mcp__kiv\"}}", nullptr},
      {nullptr, "{\"mcpServers\": []}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : c.servers);
    testing::TempDir project;
    const fs::path s = project.path() / ".claude" / "settings.json",
                   m = project.path() / ".mcp.json";
    fs::create_directories(s.parent_path());
    if (c.settings) testing::write_file(s, c.settings);
    if (c.servers) testing::write_file(m, c.servers);
    for (const bool remove : {false, true}) {
      EXPECT_FALSE(setup_project(project.path(), program_, remove));
    }
    EXPECT_EQ(fs::exists(s), c.settings != nullptr);
    EXPECT_EQ(fs::exists(m), c.servers != nullptr);
    if (c.settings) {
      EXPECT_EQ(testing::read_file_or_empty(s), c.settings);
    }
    if (c.servers) {
      EXPECT_EQ(testing::read_file_or_empty(m), c.servers);
    }
  }
  // A path the hook's shell would read otherwise is refused.
  EXPECT_FALSE(setup_project(project_.path(), "/opt/$HOME/kiv", false));
  EXPECT_FALSE(fs::exists(servers()));
}

TEST_F(SetupTest, TheCommandNamesKivByItsOwnAbsolutePath) {
  const auto r = testing::run_command({kKiv, "setup", path_text(project_.path())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string command = read(settings())["hooks"]["Stop"][0]["hooks"][0]["command"];
  const fs::path program = read(servers())["mcpServers"]["kiv"]["command"].get<std::string>();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_TRUE(fs::equivalent(program, fs::path(kKiv).replace_extension(program.extension())));
  std::string expected = "\"";
  expected += path_text(program.generic_string());
  expected += "\" hook stop";
  EXPECT_EQ(command, expected);
  EXPECT_NE(r.out.find("added the Stop hook"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the host honours it only once the workspace is trusted"), std::string::npos)
      << r.out;
  const auto again = testing::run_command({kKiv, "setup", path_text(project_.path())});
  EXPECT_NE(again.out.find("Nothing to change"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace kiv
