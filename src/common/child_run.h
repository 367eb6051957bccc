#pragma once
// Running a child program to its end, with a time limit, and taking its output.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// One run of a child process, started by bare name from the executable search path, with
// standard input from the null device and standard output and error on pipes read together. No
// other handle or descriptor of this process passes to it, and on Linux the signals this process
// may have ignored are the default again in it.
struct ChildRun {
  // false: the program could not be started, or its start could not be set up as above (nothing
  // else is set)
  bool started = false;
  bool timed_out = false;  // the limit passed and the child (and its process group) was ended
  int exit_code = -1;      // exit status; -1 when it ended by a signal
  std::string out;         // raw bytes of standard output
  std::string err;         // raw bytes of standard error
  std::optional<std::string> io_error;  // reading the pipes or waiting failed
};

// Runs argv[0] with the rest as its arguments and returns when the child has exited. When
// `limit` passes first, the child and its process group are ended (never a process it did not
// start: the child is reaped only after that). `limit` of none means no limit.
ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit);

}  // namespace kiv
