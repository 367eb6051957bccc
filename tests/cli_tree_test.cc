// The command line parsed with only the running command's options built, held against the parser
// with every command built: the same exit status and the same text, byte for byte, for help and
// for every refusal. Run in this process: each case ends before a command does any work, but for
// the sends of words alone, which are read without the parser and sent.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/spool.h"
#include "kiv/cli.h"
#include "support.h"

namespace kiv {
namespace {

struct Shown {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Shown run_with(CommandTree tree, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kiv"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out, err;
  auto* const cout_buffer = std::cout.rdbuf(out.rdbuf());
  auto* const cerr_buffer = std::cerr.rdbuf(err.rdbuf());
  const int code = run_cli(argv, tree);
  std::cout.rdbuf(cout_buffer);
  std::cerr.rdbuf(cerr_buffer);
  return {code, out.str(), err.str()};
}

class CommandTreeTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
};

TEST_F(CommandTreeTest, ParsingForTheCommandShowsWhatTheWholeTreeShows) {
  const std::vector<std::vector<std::string>> cases = {
      // Help and the version, of the tool and of each command.
      {"--help"},
      {"-h"},
      {"--version"},
      {"send", "--help"},
      {"ring", "-h"},
      {"list", "--help"},
      {"who", "--help"},
      {"stop", "--help"},
      {"doctor", "--help"},
      {"join", "--help"},
      {"inbox", "--help"},
      {"whoami", "--help"},
      {"hook", "--help"},
      {"setup", "--help"},
      {"mcp", "--help"},
      {"send", "t", "words", "--help"},
      {"send", "--version"},
      {"list", "--version"},
      // No command, or none that is known.
      {},
      {"bogus"},
      {"--bogus"},
      {"-x"},
      {"Send", "t"},
      // Each command's refusals: an unknown flag, a missing or extra argument, a bad value.
      {"send"},
      {"send", "--bogus", "t"},
      {"send", "--from"},
      {"send", "--json=yes", "t", "x"},
      {"send", "--from", "a b", "t", "x"},
      {"send", "--in-reply-to", "zz", "t", "x"},
      {"ring"},
      {"ring", "--timeout", "-1", "t", "x"},
      {"ring", "--timeout", "soon", "t", "x"},
      {"ring", "t", "x"},
      {"ring", "--from", "t", "t", "x"},
      {"list", "extra"},
      {"list", "--bogus"},
      {"list", "-x"},
      {"list", "--online=no"},
      {"who", "extra"},
      {"stop", "a", "b"},
      {"stop", "--all=2"},
      {"doctor", "extra"},
      {"doctor", "--fix", "--bogus"},
      {"join", "a", "b"},
      {"join", "--state", "bogus", "a"},
      {"join", "--state"},
      {"join", "--watch", "0", "a"},
      {"join", "--watch", "pid", "a"},
      {"join", "--watch", "4294967296", "a"},
      {"inbox", "a", "b"},
      {"inbox", "--wait", "-1", "a"},
      {"inbox", "--wait"},
      {"inbox", "--wait", "x", "a"},
      {"inbox", ".hidden"},
      {"whoami", "extra"},
      {"hook"},
      {"hook", "bogus"},
      {"hook", "stop", "extra"},
      {"setup", "a", "b"},
      {"setup", "--remove=x"},
      {"mcp", "extra"},
      {"mcp", "--id"},
      {"mcp", "--id", "a b"},
      // A second command's name, where the whole tree may take it as that command.
      {"list", "who"},
      {"stop", "doctor", "list"},
  };
  for (const auto& args : cases) {
    std::string shown_args;
    for (const auto& a : args) shown_args += " [" + a + "]";
    SCOPED_TRACE("kiv" + shown_args);
    const Shown whole = run_with(CommandTree::Whole, args);
    const Shown alone = run_with(CommandTree::ForTheCommand, args);
    EXPECT_EQ(alone.exit_code, whole.exit_code);
    EXPECT_EQ(alone.out, whole.out);
    EXPECT_EQ(alone.err, whole.err);
  }
}

// `kiv send TARGET WORDS...` is read without building the parser: it must send what the whole
// tree's parser reads from the same line (target, words joined, sender from $KIV) and say the
// same. Each case runs twice into a perch nobody holds, once by each tree; the two rows it leaves
// must match.
TEST_F(CommandTreeTest, ASendOfWordsAloneSendsWhatTheParserReads) {
  std::filesystem::create_directories(perch("away"));
  struct Case {
    std::optional<std::string> kiv;  // $KIV
    std::vector<std::string> args;
    bool sends;  // whether a row is left in "away"
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"send", "away", "hello"}, true},
      {std::nullopt, {"send", "away", "two", "words", "and  more"}, true},
      {std::nullopt, {"send", "away", "  padded\n"}, true},
      {std::nullopt, {"send", "away", "caf\xC3\xA9", "\xFF"}, true},
      {std::nullopt, {"send", "away", "x-y", "a=b", "+1"}, true},
      {std::nullopt, {"send", "nobody", "hello"}, false},
      {std::nullopt, {"send", "a/b", "hello"}, false},
      {std::nullopt, {"send", "..", "hello"}, false},
      {std::nullopt, {"send", "\xFF", "hello"}, false},
      {std::nullopt, {"send", "away", " "}, false},
      {"sender", {"send", "away", "from a perch"}, true},
      {"", {"send", "away", "from no perch"}, true},
      {"a perch of blanks", {"send", "away", "from blanks"}, true},
      // Not Unicode (a lone surrogate, which Windows can hold in the environment too).
      {"\xED\xA0\x80", {"send", "away", "from the replacement character"}, true},
      {"a/b", {"send", "away", "refused"}, false},
      {".hidden", {"send", "away", "refused"}, false},
      // With the sender named first, which $KIV does not override.
      {std::nullopt, {"send", "--from", "sender", "away", "named", "first"}, true},
      {"other", {"send", "--from", "sender", "away", "named first"}, true},
      {std::nullopt, {"send", "--from", "a/b", "away", "refused"}, false},
      {std::nullopt, {"send", "--from", ".hidden", "away", "refused"}, false},
      {std::nullopt, {"send", "--from", "sender", "nobody", "hello"}, false},
      // Near misses, which go to the parser: an option, an empty word, the sender after the
      // target, a sender that is empty or looks like an option.
      {std::nullopt, {"send", "away", "--from", "sender", "after"}, true},
      {std::nullopt, {"send", "--from", "", "away", "empty sender"}, true},
      {std::nullopt, {"send", "--from", "-x", "away", "from a dash"}, true},
      {std::nullopt, {"send", "--from", "sender", "--from", "again", "away", "x"}, false},
      {std::nullopt, {"send", "away", "x", "--json"}, true},
      {std::nullopt, {"send", "away", "x", ""}, true},
  };
  std::int64_t seen = 0;
  for (const auto& c : cases) {
    std::string shown_args;
    for (const auto& a : c.args) shown_args += " [" + a + "]";
    SCOPED_TRACE("KIV=" + c.kiv.value_or("(unset)") + " kiv" + shown_args);
    testing::ScopedEnv kiv("KIV", c.kiv);
    const Shown whole = run_with(CommandTree::Whole, c.args);
    const Shown alone = run_with(CommandTree::ForTheCommand, c.args);
    EXPECT_EQ(alone.exit_code, whole.exit_code);
    EXPECT_EQ(alone.out, whole.out);
    EXPECT_EQ(alone.err, whole.err);
    auto rows = messages_after(perch("away"), seen);
    ASSERT_TRUE(rows) << rows.error().message;
    if (c.sends) {
      ASSERT_EQ(rows->size(), 2u) << whole.out << whole.err;
      EXPECT_EQ((*rows)[1].from_id, (*rows)[0].from_id);
      EXPECT_EQ((*rows)[1].body, (*rows)[0].body);
      EXPECT_EQ((*rows)[1].refs.in_reply_to, (*rows)[0].refs.in_reply_to);
    } else {
      EXPECT_TRUE(rows->empty()) << whole.out << whole.err;
    }
    if (!rows->empty()) seen = rows->back().id;
  }
}

}  // namespace
}  // namespace kiv
