// What the commands say when the system refuses them: a kivery or a store that may not be read
// or written, a disk with no room, a standard output that takes nothing. Permissions are tested
// on a process that does not bypass them: tests run as root, whose programs are started here
// without the capabilities that override file modes (setpriv), or skipped when that cannot be
// done. Failed syncs are injected with strace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

// The words that start a program without the capabilities that override file modes; empty when
// the tests do not run as root. None when such a program would still read a directory of mode
// 000 (setpriv missing, or capabilities that cannot be dropped).
std::optional<std::vector<std::string>> without_override(const fs::path& probe) {
  const std::vector<std::string> prefix =
      ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv",
                                                  "--bounding-set=-dac_override,-dac_read_search"}
                       : std::vector<std::string>{};
  fs::create_directories(probe);
  fs::permissions(probe, fs::perms::none);
  std::vector<std::string> ls = prefix;
  ls.insert(ls.end(), {"/bin/ls", probe.string()});
  const bool refused = fs::exists(ls.front()) && testing::run_command(ls).exit_code != 0;
  fs::permissions(probe, fs::perms::owner_all);
  if (!refused) return std::nullopt;
  return prefix;
}

class FailureWordsTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};

  void SetUp() override {
    // Makes the home and the kivery as kiv makes them.
    ASSERT_EQ(run({"list"}).exit_code, 0);
  }

  testing::CommandResult run(std::vector<std::string> args,
                             const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), kKiv);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return testing::run_command(args);
  }
};

// Every command that walks the kivery fails when it cannot: an empty list would say that there
// are no perches, and a stop of all would stop nothing and say it stopped them.
TEST_F(FailureWordsTest, AKiveryThatCannotBeReadIsAnError) {
  const auto prefix = without_override(outside() / "probe");
  if (!prefix) GTEST_SKIP() << "no way here to run kiv without bypassing file modes";
  fs::create_directories(perch("bob"));
  ASSERT_EQ(run({"send", "bob", "hi"}).exit_code, 0);
  const fs::path kivery = home() / "kivery";
  fs::permissions(kivery, fs::perms::none);
  const std::string reason = "cannot read the kivery " + kivery.string() + ": Permission denied";

  struct Case {
    std::vector<std::string> args;
    bool reports_on_stdout;  // the doctor's report is its output, the failed check a row of it
  };
  for (const Case& c : std::vector<Case>{{{"list"}, false},
                                         {{"list", "--json", "--online"}, false},
                                         {{"stop", "--all"}, false},
                                         {{"stop", "--all", "--json"}, false},
                                         {{"doctor"}, true}}) {
    const auto r = run(c.args, *prefix);
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (c.reports_on_stdout) {
      EXPECT_NE(r.out.find("FAIL  stale perches"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kiv: " + reason + "\n");
    }
  }
  fs::permissions(kivery, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(perch("bob") / "spool.db"));
}

// A store that cannot be written says why, in its own words rather than SQLite's: a disk with
// no room or quota left met by the sync of a message, a spool whose modes refuse its user.
TEST_F(FailureWordsTest, AStoreThatCannotTakeAMessageSaysWhy) {
  fs::create_directories(perch("bob"));
  ASSERT_EQ(run({"send", "bob", "first"}).exit_code, 0);
  const fs::path spool = perch("bob") / "spool.db";
  const std::vector<std::string> strace = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e"};
  const bool can_trace =
      fs::exists(strace.front()) &&
      testing::run_command({strace.front(), "-o", "/dev/null", "/bin/true"}).exit_code == 0;
  const auto unprivileged = without_override(outside() / "probe");

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> prefix;  // none: cannot be done here
    fs::perms spool_modes;
    std::string words;
  };
  const auto inject = [&](const char* error) -> std::optional<std::vector<std::string>> {
    if (!can_trace) return std::nullopt;
    auto words = strace;
    words.push_back(std::string("inject=fsync,fdatasync:error=") + error);
    return words;
  };
  const std::vector<Case> cases = {
      {"a full disk", inject("ENOSPC"), fs::perms::owner_read | fs::perms::owner_write,
       "the disk is full"},
      {"a quota used up", inject("EDQUOT"), fs::perms::owner_read | fs::perms::owner_write,
       "the disk quota is exceeded"},
      {"a spool of mode 000", unprivileged, fs::perms::none,
       "permission denied opening " + spool.string()},
      {"a spool of mode 0400", unprivileged, fs::perms::owner_read,
       "permission denied writing " + spool.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prefix) {
      std::cout << "[ SKIPPED  ] " << c.name << ": strace or setpriv cannot do it here\n";
      continue;
    }
    fs::permissions(spool, c.spool_modes);
    const auto r = run({"send", "bob", "second"}, *c.prefix);
    fs::permissions(spool, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::string said =
        "kiv: message to bob was not delivered: " + c.words + " (SQLite error ";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
  }
}

// A full output device, as against a reader that has gone: the message stands, and says so.
TEST_F(FailureWordsTest, AMessageSentToAFullOutputIsSaidToStand) {
  fs::create_directories(perch("bob"));
  const auto r = testing::run_command({"/bin/sh", "-c", "\"$0\" send bob hi >/dev/full", kKiv});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "kiv: cannot write standard output; the message was queued for bob\n");
  const auto taken = run({"inbox", "bob", "--json"});
  EXPECT_NE(taken.out.find("\"body\":\"hi\""), std::string::npos) << taken.out;
}

}  // namespace
}  // namespace kiv
