#pragma once
// A program that runs beside this process and talks with it over its standard streams: this
// process writes its standard input and reads its standard output, each through a pipe; its
// standard error is this process's own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_signal.h"
#include "common/result.h"

namespace kiv {

struct PipedChildState;  // each backend's own: the pipes, the process and what was read ahead
struct PipedChildEnd {
  // Ends the child and its process group when it still runs, and reaps it.
  void operator()(PipedChildState* state) const;
};
using PipedChild = std::unique_ptr<PipedChildState, PipedChildEnd>;

// Starts argv[0] (a path, not looked up) with the rest as its arguments, leading a process group
// of its own (Linux) or in one of its own (Windows). As with the child run, no other handle or
// descriptor of this process passes to it. The error names the step that failed.
Result<PipedChild, std::string> start_piped_child(const std::vector<std::string>& argv);

// Writes all of `bytes` to the child's standard input; the OS error's description when the child
// no longer reads it (a write to a pipe whose reader is gone fails, it never ends this process).
Result<void, std::string> write_child_input(PipedChildState& child, std::string_view bytes);

// Closes the child's standard input: it reads the end of it.
void close_child_input(PipedChildState& child);

enum class ChildLineKind { Line, End, TimedOut, Cancelled, Failed };
struct ChildLine {
  ChildLineKind kind = ChildLineKind::Failed;
  std::string text;  // Line: the line without its line feed; Failed: why
};

// The next line of the child's standard output, waiting until `deadline` for it: End once the
// child has closed its output (a last line without a line feed is a Line first), as it does when
// it ends, however it ends; Cancelled once `cancel` (may be null) is raised while it waits.
ChildLine read_child_line(PipedChildState& child, std::chrono::steady_clock::time_point deadline,
                          const CancelSignal* cancel = nullptr);

// Waits until `deadline` for the child to end, and past it ends it and its process group. Its
// exit status; -1 when it ended by a signal or had to be ended.
int finish_child(PipedChildState& child, std::chrono::steady_clock::time_point deadline);

}  // namespace kiv
