// The kiv program, run as a child process against a temporary home.

#include <gtest/gtest.h>

#include <functional>

#include "common/git.h"
#include "common/registry.h"
#include "common/sqlite.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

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
  std::function<void(Cli*)> setup = {};
  int exit_code = 0;
  std::string out = {};       // the exact standard output, unless `out_part` is given
  std::string out_part = {};  // contained in standard output
  std::string err_part = {};  // contained in standard error ("": standard error is empty)
};

TEST_F(Cli, Contract) {
  const auto perch = [](const char* id) { return [id](Cli* t) { t->make_perch(id); }; };
  const Case cases[] = {
      {.name = "version",
       .args = {"--version"},
       .out = "kiv 0.1.0\nSQLite " + sqlite_library_version() + "\n"},
      {.name = "help", .args = {"--help"}, .out_part = "send"},
      {.name = "command help", .args = {"send", "--help"}, .out_part = "--from"},
      {.name = "no command", .args = {}, .exit_code = 2, .err_part = "--help"},
      {.name = "unknown command", .args = {"bogus"}, .exit_code = 2, .err_part = "--help"},
      {.name = "unknown flag", .args = {"list", "--bogus"}, .exit_code = 2, .err_part = "--help"},
      {.name = "missing target", .args = {"send"}, .exit_code = 2, .err_part = "--help"},
      {.name = "stop without id",
       .args = {"stop"},
       .exit_code = 2,
       .err_part = "stop requires an ID or --all\n"},
      {.name = "send to no perch",
       .args = {"send", "--json", "nobody", "hi"},
       .exit_code = 1,
       .out = "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {.name = "send blank body",
       .args = {"send", "--json", "bob", "  "},
       .setup = perch("bob"),
       .exit_code = 1,
       .out = "{\"target\":\"bob\",\"status\":\"empty_message\",\"queued\":false}\n"},
      {.name = "send queued",
       .args = {"send", "--json", "bob", "hello", "world"},
       .setup = perch("bob"),
       .out = "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n"},
      {.name = "send human",
       .args = {"send", "bob", "hi"},
       .setup = perch("bob"),
       .out_part = "Queued for bob"},
      {.name = "send no perch human",
       .args = {"send", "nobody", "hi"},
       .exit_code = 1,
       .out_part = "No perch named nobody"},
      {.name = "list empty json",
       .args = {"list", "--json"},
       .out = "{\"online\":[],\"offline\":[]}\n"},
      {.name = "list empty human", .args = {"list"}, .out = "No perches.\n"},
      {.name = "stop all json",
       .args = {"stop", "--all", "--json"},
       .out = "{\"stopped\":[],\"mode\":\"all\"}\n"},
      {.name = "stop one human", .args = {"stop", "bob"}, .out = "Stopped bob.\n"},
      {.name = "stop one json",
       .args = {"stop", "bob", "--json"},
       .out = "{\"stopped\":[\"bob\"],\"mode\":\"single\"}\n"},
      {.name = "doctor missing layout fails",
       .args = {"doctor"},
       .exit_code = 1,
       .out_part = "FAIL  qor layout"},
      {.name = "doctor json",
       .args = {"doctor", "--json"},
       .setup = [](Cli* t) { t->make_layout(); },
       .exit_code = doctor_exit(),
       .out_part = "{\"checks\":[{\"name\":\"qor layout\",\"status\":\"pass\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    if (c.setup) c.setup(this);
    std::vector<std::string> argv = {kKiv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_command(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.out_part.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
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

// A sender id goes into the frame's marker line: one that names no perch is a usage error that
// says where it came from, and nothing is sent; so is an --in-reply-to that is no message id.
TEST_F(Cli, SendersAndReferencesThatCannotBeCarriedAreUsageErrors) {
  make_perch("bob");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> kiv_env;
    std::string err_part;
  } cases[] = {
      {{"--from", "a\nb", "bob", "hi"}, std::nullopt, "--from \"a\\nb\" names no perch"},
      {{"bob", "hi"}, "a\nb", "$KIV \"a\\nb\" names no perch"},
      {{"--from", "x/y", "bob", "hi"}, "me", "--from \"x/y\" names no perch"},
      {{"--from", "me", "--in-reply-to", "ABC", "bob", "hi"},
       std::nullopt,
       "--in-reply-to \"ABC\" is not a message id"},
      {{"--from", "me", "--in-reply-to", std::string(32, 'A'), "bob", "hi"},
       std::nullopt,
       "is not a message id"},
      {{"--from", "me", "--in-reply-to", std::string(33, 'a'), "bob", "hi"},
       std::nullopt,
       "is not a message id"},
  };
  for (const char* command : {"send", "ring"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.err_part);
      testing::ScopedEnv kiv("KIV", c.kiv_env);
      std::vector<std::string> argv = {kKiv, command};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const auto r = testing::run_command(argv);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(home() / "kivery" / "bob" / "spool.db"));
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

// An id that join or inbox refuses is refused before the home is found: nothing is made.
TEST_F(Cli, ARefusedIdMakesNoHome) {
  const fs::path unmade = home() / "unmade";
  testing::ScopedEnv qor_home("QOR_HOME", unmade.string());
  const std::vector<std::string> cases[] = {
      {"join", "a/b"}, {"join", "bob", "--state", "working"}, {"inbox", ".."}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::vector<std::string> argv{kKiv};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(testing::run_command(argv).exit_code, 2);
    EXPECT_FALSE(fs::exists(unmade));
  }
}

// Names beginning with "." are the kivery's own files: no command makes a perch of one, and a
// directory that an older run made there is passed over, then removed by the doctor's repair.
TEST_F(Cli, IdsBeginningWithDotNameNoPerch) {
  make_layout();
  make_perch("bob");
  // A join that starts all the same leaves at once rather than keeping the test waiting.
  const std::string watched = std::to_string(testing::dead_pid());
  const Case cases[] = {
      {.name = "join",
       .args = {"join", ".session-cache", "--watch", watched},
       .exit_code = 2,
       .err_part = "names no perch"},
      {.name = "inbox",
       .args = {"inbox", ".registry"},
       .exit_code = 2,
       .err_part = "names no perch"},
      {.name = "ring from",
       .args = {"ring", "--timeout", "1", "--from", ".registry", "bob", "q"},
       .exit_code = 2,
       .err_part = "names no perch"},
      {.name = "mcp id",
       .args = {"mcp", "--id", ".registry"},
       .exit_code = 2,
       .err_part = "names no perch"},
      {.name = "send",
       .args = {"send", "--json", ".registry", "hi"},
       .exit_code = 1,
       .out = "{\"target\":\".registry\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {.name = "ring target",
       .args = {"ring", "--json", "--timeout", "1", "--from", "bob", ".session-cache", "q"},
       .exit_code = 1,
       .out_part = "\"status\":\"no_perch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kKiv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_command(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.out_part.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  for (const char* own : {".registry", ".session-cache"}) {
    EXPECT_FALSE(fs::is_directory(home() / "kivery" / own)) << own;
  }
  // The registry still takes an agent.
  ASSERT_TRUE(register_agent("bob", "127.0.0.1:1", 1, "now", home() / "kivery"));
  EXPECT_EQ(lookup_address("bob", home() / "kivery"), "127.0.0.1:1");
}

TEST_F(Cli, KiveryOwnEntriesAreNoPerchesAndDoctorRepairsThem) {
  make_layout();
  // What an older kiv made of "ring --from .registry" and "join .session-cache".
  make_perch(".registry", testing::info_json("1", "listener"), true);
  make_perch(".session-cache", testing::info_json("1", "working"), true);
  make_perch(".hidden", testing::info_json("1", "working"), true);

  EXPECT_EQ(testing::run_command({kKiv, "list", "--json"}).out, "{\"online\":[],\"offline\":[]}\n");
  const auto doctor = testing::run_command({kKiv, "doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_EQ(doctor.out.find("perch:."), std::string::npos) << doctor.out;
  EXPECT_NE(
      doctor.out.find(".registry is a directory (run --fix to remove it); .session-cache is a "
                      "directory (run --fix to remove it)"),
      std::string::npos)
      << doctor.out;
  EXPECT_EQ(testing::run_command({kKiv, "stop", "--all", "--json"}).out,
            "{\"stopped\":[],\"mode\":\"all\"}\n");
  EXPECT_TRUE(fs::exists(home() / "kivery" / ".hidden" / "info.json"));

  const auto fixed = testing::run_command({kKiv, "doctor", "--fix"});
  EXPECT_NE(fixed.out.find(".registry was a directory -- removed; .session-cache was a directory "
                           "-- removed"),
            std::string::npos)
      << fixed.out;
  EXPECT_FALSE(fs::exists(home() / "kivery" / ".registry"));
  EXPECT_FALSE(fs::exists(home() / "kivery" / ".session-cache"));
  EXPECT_TRUE(fs::exists(home() / "kivery" / ".hidden" / "info.json"));  // not the kivery's own
  ASSERT_TRUE(register_agent("bob", "127.0.0.1:1", 1, "now", home() / "kivery"));
  EXPECT_EQ(lookup_address("bob", home() / "kivery"), "127.0.0.1:1");
  const auto again = testing::run_command({kKiv, "doctor"});
  EXPECT_NE(again.out.find("pass  qor layout"), std::string::npos) << again.out;
}

TEST_F(Cli, FatalErrorIsReported) {
  testing::write_file(outside() / "file", "x");
  testing::ScopedEnv qor("QOR_HOME", (outside() / "file" / "home").string());
  const auto r = testing::run_command({kKiv, "list", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kiv: Failed to create QOR_HOME directory: ", 0), 0u) << r.err;
}

// A standard output that takes nothing is said on standard error. A message that went all the
// same is said too, with a status of its own: 1 would say that nothing was stored.
TEST_F(Cli, AnOutputThatCannotBeWrittenIsSaid) {
  make_perch("bob");
  const std::string unwritten = "kiv: cannot write standard output";
  const std::vector<Case> cases = {
      {"queued",
       {"send", "--from", "a", "bob", "one"},
       {},
       3,
       {},
       {},
       unwritten + "; the message was queued for bob\n"},
      {"queued, json",
       {"send", "--json", "--from", "a", "bob", "two"},
       {},
       3,
       {},
       {},
       unwritten + "; the message was queued for bob\n"},
      {"no perch", {"send", "nobody", "three"}, {}, 1, {}, {}, unwritten + "\n"},
      {"list", {"list"}, {}, 1, {}, {}, unwritten + "\n"},
      {"whoami", {"whoami", "--json"}, {}, 1, {}, {}, unwritten + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kKiv);
    testing::BackgroundProcess process(argv, testing::OutputTo::ClosedPipe);
    EXPECT_EQ(process.wait(std::chrono::seconds(30)), c.exit_code) << process.err();
    EXPECT_EQ(process.err(), c.err_part);
  }
  EXPECT_EQ(spooled("bob"), (std::vector<std::vector<std::string>>{{"a", "one"}, {"a", "two"}}));
}

#ifdef __linux__
TEST(CliVersion, AnAnswerThatCannotBeWrittenIsAFailure) {
  EXPECT_EQ(testing::run_command({"/bin/sh", "-c", "\"$0\" --version >/dev/full", kKiv}).exit_code,
            1);
}
#endif

}  // namespace
}  // namespace kiv
