// The kiv program, run as a child process against a temporary home.

#include <gtest/gtest.h>

#include <functional>

#include "common/git.h"
#include "common/sqlite.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

// The exit status of a doctor run on a sound layout: its tracked check fails where git is
// missing (as under Wine), and a failing row makes the status 1.
int doctor_exit() {
  return run_git({"--version"}, std::chrono::seconds(10)) ? 0 : 1;
}

class Cli : public testing::HomeTest {
 protected:
  // The tool's output must not depend on who runs the tests.
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};
  testing::ScopedEnv no_colour_{"NO_COLOR", std::nullopt};

 public:
  void make_perch(const std::string& id, const std::string& info = {}, bool ready = false) {
    fs::create_directories(home() / "kivery" / id);
    if (!info.empty()) testing::write_file(home() / "kivery" / id / "info.json", info);
    if (ready) testing::write_file(home() / "kivery" / id / "ready", "");
  }

  void make_layout() {
    for (const char* d : {"kivery", "morviks/tracked", "pulses", "status", "logs_latest"}) {
      fs::create_directories(home() / d);
    }
  }

  // The (from_id, body) rows of a perch's spool, in order.
  std::vector<std::vector<std::string>> spooled(const std::string& id) {
    return testing::sql_rows(home() / "kivery" / id / "spool.db",
                             "SELECT from_id, body FROM messages ORDER BY id");
  }
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Cli*)> setup;
  std::string input;
  int exit_code;
  std::string out;       // exact standard output, when `out_exact`
  bool out_exact;        // otherwise `out` must be contained in it
  std::string err_part;  // contained in standard error ("" = standard error must be empty)
};

TEST_F(Cli, Contract) {
  const auto perch = [](const char* id) { return [id](Cli* t) { t->make_perch(id); }; };
  const Case cases[] = {
      {"version",
       {"--version"},
       {},
       "",
       0,
       "kiv 0.1.0\nSQLite " + sqlite_library_version() + "\n",
       true,
       ""},
      {"help", {"--help"}, {}, "", 0, "send", false, ""},
      {"command help", {"send", "--help"}, {}, "", 0, "--from", false, ""},
      {"no command", {}, {}, "", 2, "", true, "--help"},
      {"unknown command", {"bogus"}, {}, "", 2, "", true, "--help"},
      {"unknown flag", {"list", "--bogus"}, {}, "", 2, "", true, "--help"},
      {"missing target", {"send"}, {}, "", 2, "", true, "--help"},
      {"stop without id", {"stop"}, {}, "", 2, "", true, "stop requires an ID or --all\n"},
      {"send to no perch",
       {"send", "--json", "nobody", "hi"},
       {},
       "",
       1,
       "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n",
       true,
       ""},
      {"send blank body",
       {"send", "--json", "bob", "  "},
       perch("bob"),
       "",
       1,
       "{\"target\":\"bob\",\"status\":\"empty_message\",\"queued\":false}\n",
       true,
       ""},
      {"send queued",
       {"send", "--json", "bob", "hello", "world"},
       perch("bob"),
       "",
       0,
       "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n",
       true,
       ""},
      {"send human", {"send", "bob", "hi"}, perch("bob"), "", 0, "Queued for bob", false, ""},
      {"send no perch human",
       {"send", "nobody", "hi"},
       {},
       "",
       1,
       "No perch named nobody",
       false,
       ""},
      {"list empty json",
       {"list", "--json"},
       {},
       "",
       0,
       "{\"online\":[],\"offline\":[]}\n",
       true,
       ""},
      {"list empty human", {"list"}, {}, "", 0, "No perches.\n", true, ""},
      {"stop all json",
       {"stop", "--all", "--json"},
       {},
       "",
       0,
       "{\"stopped\":[],\"mode\":\"all\"}\n",
       true,
       ""},
      {"stop one human", {"stop", "bob"}, {}, "", 0, "Stopped bob.\n", true, ""},
      {"stop one json",
       {"stop", "bob", "--json"},
       {},
       "",
       0,
       "{\"stopped\":[\"bob\"],\"mode\":\"single\"}\n",
       true,
       ""},
      {"doctor missing layout fails", {"doctor"}, {}, "", 1, "FAIL  qor layout", false, ""},
      {"doctor json",
       {"doctor", "--json"},
       [](Cli* t) { t->make_layout(); },
       "",
       doctor_exit(),
       "{\"checks\":[{\"name\":\"qor layout\",\"status\":\"pass\"",
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    if (c.setup) c.setup(this);
    std::vector<std::string> argv = {kKiv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_command(argv, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.out_exact) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
}

TEST_F(Cli, BodiesAndSenders) {
  make_perch("bob");
  struct {
    std::vector<std::string> args;
    std::optional<std::string> kiv_env;
    std::string input;
    std::string from, body;
  } cases[] = {
      {{"bob", "hello", " big ", "world"}, std::nullopt, "", "", "hello  big  world"},
      {{"bob", "hi"}, "me", "", "me", "hi"},
      {{"--from", "boss", "bob", "hi"}, "me", "", "boss", "hi"},
      {{"bob"}, std::nullopt, "  from stdin\nline two\n", "", "from stdin\nline two"},
      {{"bob", "-"}, "me", "dash\n", "me", "dash"},
      {{"bob", "--", "-x"}, std::nullopt, "", "", "-x"},
  };
  std::vector<std::vector<std::string>> expected;
  for (const auto& c : cases) {
    testing::ScopedEnv kiv("KIV", c.kiv_env);
    std::vector<std::string> argv = {kKiv, "send"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_command(argv, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expected.push_back({c.from, c.body});
  }
  EXPECT_EQ(spooled("bob"), expected);
}

// Whether `text` is `before`, one or more U+FFFD, then `after`. How many U+FFFD one sequence
// from outside gives depends on the OS: an unpaired UTF-16 surrogate on Windows gives one, its
// three bytes read as UTF-8 give three.
::testing::AssertionResult replaced(const std::string& text, std::string_view before,
                                    std::string_view after) {
  constexpr std::string_view fffd = "\xEF\xBF\xBD";
  std::string_view rest = text;
  bool any = false;
  if (rest.starts_with(before)) {
    rest.remove_prefix(before.size());
    for (; rest.starts_with(fffd); rest.remove_prefix(fffd.size())) any = true;
  }
  if (any && rest == after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not " << before << ", U+FFFD, " << after << ": " << text;
}

// Arguments, standard input and KIV are text from outside: what is not UTF-8 is stored as
// U+FFFD, and a body with a NUL is refused whole.
TEST_F(Cli, TextFromOutside) {
  make_perch("bob");
  const std::string not_unicode = "\xED\xA0\x80";  // an unpaired surrogate on Windows
  {
    testing::ScopedEnv kiv("KIV", "me" + not_unicode);
    const auto r = testing::run_command({kKiv, "send", "bob", "x" + not_unicode + "y"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto r2 =
        testing::run_command({kKiv, "send", "--from", not_unicode + "z", "bob"}, "\xFF\xFE bad\n");
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
  }
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(replaced(rows[0][0], "me", ""));
  EXPECT_TRUE(replaced(rows[0][1], "x", "y"));
  EXPECT_TRUE(replaced(rows[1][0], "", "z"));
  EXPECT_EQ(rows[1][1], "\xEF\xBF\xBD\xEF\xBF\xBD bad");

  make_perch("carol");
  const auto r = testing::run_command({kKiv, "send", "carol"}, std::string("a\0b", 3));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kiv: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(home() / "kivery" / "carol"));
}

TEST_F(Cli, ListTableOnlineFirstAndNeverTruncated) {
  testing::ChildProcess child;
  const std::string long_id(120, 'z');
  make_perch("a-offline", testing::info_json(std::to_string(testing::dead_pid()), "listener"));
  make_perch(long_id, testing::info_json(std::to_string(child.pid()), "live"), true);
  const auto r = testing::run_command({kKiv, "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("ID ", 0), 0u);
  EXPECT_NE(lines[0].find("STATE"), std::string::npos);
  EXPECT_EQ(lines[1].rfind(long_id + "  live", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("a-offline ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("listener"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // no colour when not a terminal
  // Columns line up under their headers.
  EXPECT_EQ(lines[0].find("STATE"), lines[1].find("live"));
  EXPECT_EQ(lines[0].find("STATE"), lines[2].find("listener"));
  EXPECT_EQ(lines[0].find("ONLINE"), lines[1].find("yes"));
  EXPECT_EQ(lines[0].find("ONLINE"), lines[2].find("no"));
  EXPECT_EQ(lines[0].find("LIVE"), lines[1].rfind("yes"));
  EXPECT_EQ(lines[0].find("LIVE"), lines[2].rfind("no"));
}

TEST_F(Cli, DoctorHumanOutput) {
  make_layout();
  // KIV and LIVE unset: a warning that no --fix can repair, so no hint.
  const auto unrepairable = testing::run_command({kKiv, "doctor"});
  EXPECT_NE(unrepairable.out.find("warn  env vars"), std::string::npos) << unrepairable.out;
  EXPECT_EQ(unrepairable.out.find("kiv doctor --fix"), std::string::npos) << unrepairable.out;

  make_perch("gone", testing::info_json(std::to_string(testing::dead_pid()), "listener"), true);
  const auto r = testing::run_command({kKiv, "doctor"});
  EXPECT_EQ(r.exit_code, doctor_exit()) << r.out << r.err;
  EXPECT_NE(r.out.find("pass  qor layout"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warn  perch:gone"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stale (pid + parent_pid dead)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kiv doctor --fix"), std::string::npos) << r.out;

  const auto fixed = testing::run_command({kKiv, "doctor", "--fix"});
  EXPECT_NE(fixed.out.find("stale -- removed ready file"), std::string::npos) << fixed.out;
  EXPECT_EQ(fixed.out.find("kiv doctor --fix"), std::string::npos) << fixed.out;
  EXPECT_FALSE(fs::exists(home() / "kivery" / "gone" / "ready"));
}

TEST_F(Cli, FatalErrorIsReported) {
  testing::write_file(outside() / "file", "x");
  testing::ScopedEnv qor("QOR_HOME", (outside() / "file" / "home").string());
  const auto r = testing::run_command({kKiv, "list", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kiv: Failed to create QOR_HOME directory: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kiv
