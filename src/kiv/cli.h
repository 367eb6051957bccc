#pragma once
// The kiv command-line tool over the command entries:
//
//   kiv send [--from ID] [--in-reply-to MESSAGE_ID] [--json] TARGET [MESSAGE...]
//   kiv ring [--from ID] [--in-reply-to MESSAGE_ID] [--timeout SECONDS] [--json] TARGET
//   [MESSAGE...] kiv list [--online] [--live] [--morviks] [--json] kiv stop [ID] [--all] [--json]
//   kiv doctor [--fix] [--json]
//   kiv join [ID] [--state STATE] [--json]
//   kiv inbox [ID] [--wait SECONDS] [--peek] [--json]
//   kiv whoami [--json]
//   kiv mcp [--id ID]
//
// With --json, standard output is exactly the outcome's JSON and one line feed (join: one JSON
// object and a line feed per message, as each arrives). Exit status: 0
// when the command did its job; 1 for send's no_perch / empty_message / error, a doctor report
// with a failing row, a perch that join finds held by another process or cannot set up, inbox
// of a perch that does not exist, or a fatal error; 2 for a usage error (also an id that names
// no perch, for join, inbox and mcp). mcp serves until its standard input ends, then exits 0.

#include <string>
#include <vector>

namespace kiv {

// Which commands the parser is built with. For the command that runs, only its own options are
// built when the arguments allow it (see cli.cc); what it shows and says is the same either way.
enum class CommandTree { ForTheCommand, Whole };

// Runs the command that `args` (the program's arguments as UTF-8, the program first) names and
// returns the exit status. Every failure is reported on standard error, a fatal error too.
int run_cli(std::vector<std::string> args, CommandTree tree = CommandTree::ForTheCommand);

// What `kiv --version` prints, without the final line feed.
std::string version_text();

}  // namespace kiv
