#pragma once
// The kiv command-line tool over the command entries:
//
//   kiv send [--from ID] [--json] TARGET [MESSAGE...]
//   kiv list [--online] [--live] [--morviks] [--json]
//   kiv stop [ID] [--all] [--json]
//   kiv doctor [--fix] [--json]
//
// With --json, standard output is exactly the outcome's JSON and one line feed. Exit status: 0
// when the command did its job; 1 for send's no_perch / empty_message / error, a doctor report
// with a failing row, or a fatal error; 2 for a usage error.

namespace kiv {

int run_cli(int argc, char** argv);

}  // namespace kiv
