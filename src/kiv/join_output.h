#pragma once
// What a join shows, written so that showing never holds up receiving. Messages go to standard
// output and notes (its problems, joining and leaving) to standard error, each line through a
// bounded queue that a thread of its own writes out. A line that finds its queue full is not
// shown but counted (every message is stored before it is shown, so none is lost), and once the
// queue has drained a line on standard error says how many were left out. When standard output
// is gone for good (its reader closed the pipe), the join is asked to leave.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kiv {

class JoinOutput {
 public:
  // Starts the two writers. Also makes a closed pipe an error that a write reports rather than
  // a signal that ends the process.
  JoinOutput();
  // Finishes (see finish) if that was not done.
  ~JoinOutput();
  JoinOutput(const JoinOutput&) = delete;
  JoinOutput& operator=(const JoinOutput&) = delete;

  // A line (without its line feed) for standard output, or for standard error. Never waits for
  // a writer.
  void message(std::string line);
  void note(std::string line);

  // How to make the join leave: called once standard output is gone, at once if it is already.
  void on_output_gone(std::function<void()> leave);

  // Lets the writers finish what they hold, each for a short time at most (a reader that never
  // reads must not keep the process from ending), then writes `last_line` to standard error
  // after everything else when it is not empty. Lines given later are dropped.
  void finish(std::string last_line = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread output_writer_;
  std::thread error_writer_;
  bool finished_ = false;
};

}  // namespace kiv
