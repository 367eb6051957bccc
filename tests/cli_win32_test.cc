// kiv.exe end to end on Windows: the home under LOCALAPPDATA, and stop ending a real process.

#include <gtest/gtest.h>

#include "common/text.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

TEST(CliWin32, CommandsAgainstAHomeUnderLocalAppData) {
  testing::TempDir temp;
  testing::ScopedEnv qor("QOR_HOME", std::nullopt);
  testing::ScopedEnv local("LOCALAPPDATA", path_text(temp.path() / "Local App Data"));
  testing::ScopedEnv kiv("KIV", std::nullopt);
  testing::ScopedEnv live("LIVE", std::nullopt);
  const fs::path kivery = temp.path() / "Local App Data" / "qor" / "kivery";

  testing::ChildProcess child;
  testing::write_file(kivery / "bob" / "info.json",
                      testing::info_json(std::to_string(child.pid()), "listener"));
  testing::write_file(kivery / "bob" / "ready", "");

  auto r = testing::run_command({kKiv, "list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"online\":[{\"id\":\"bob\",\"pending\":0,\"state\":\"listener\",\"online\":true,"
            "\"is_live\":false}],\"offline\":[]}\n");

  r = testing::run_command({kKiv, "send", "--json", "--from", "ann", "bob", "hi", "there"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n");
  // No address is registered: the live perch gets the message through its spool.
  EXPECT_TRUE(fs::exists(kivery / "bob" / "spool.db"));

  // Arguments arrive as UTF-8 whatever the code page: a name and a body beyond it.
  const std::string name =
      "b\xC3\xB8"
      "b";
  fs::create_directories(kivery / utf8_path(name));
  r = testing::run_command({kKiv, "send", "--json", name, "caf\xC3\xA9", "\xE2\x86\x92"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"" + name + "\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(testing::sql_rows(kivery / utf8_path(name) / "spool.db", "SELECT body FROM messages"),
            (std::vector<std::vector<std::string>>{{"caf\xC3\xA9 \xE2\x86\x92"}}));

  r = testing::run_command({kKiv, "stop", "--json", "bob"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":[\"bob\"],\"mode\":\"single\"}\n");
  EXPECT_EQ(child.reap(), 1);  // TerminateProcess with exit code 1
  EXPECT_FALSE(fs::exists(kivery / "bob" / "ready"));

  r = testing::run_command({kKiv, "doctor", "--json"});
  EXPECT_NE(r.out.find("{\"checks\":[{\"name\":\"qor layout\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"name\":\"stale perches\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace kiv
