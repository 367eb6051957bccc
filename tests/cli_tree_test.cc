// The command line parsed with only the running command's options built, held against the parser
// with every command built: the same exit status and the same text, byte for byte, for help and
// for every refusal. Run in this process: each case ends before a command does any work.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace kiv
