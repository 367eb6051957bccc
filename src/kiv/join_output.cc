#include "kiv/join_output.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "common/standard_streams.h"
#include "kiv/human_output.h"

namespace kiv {
namespace {

// Enough for a burst of messages while a reader catches up, small enough that a reader who
// stopped for good costs little memory. A line alone in its queue is taken whatever its size.
constexpr std::size_t kQueueLines = 256;
constexpr std::size_t kQueueBytes = 1024 * 1024;
// How long finishing waits for each stream to drain.
constexpr std::chrono::seconds kDrainWait{1};

struct Queue {
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::size_t dropped = 0;  // lines left out since the queue last drained
  bool writing = false;     // the writer is writing a line it took
  bool gone = false;        // the stream's reader closed it: nothing more is written

  bool drained() const { return gone || (lines.empty() && !writing); }

  void push(std::string line) {
    if (gone) return;
    if (!lines.empty() && (lines.size() >= kQueueLines || bytes + line.size() > kQueueBytes)) {
      ++dropped;
      return;
    }
    bytes += line.size();
    lines.push_back(std::move(line));
  }

  std::string pop() {
    std::string line = std::move(lines.front());
    lines.pop_front();
    bytes -= line.size();
    return line;
  }
};

}  // namespace

struct JoinOutput::State {
  std::mutex mutex;
  // Each waiter is woken only for what it waits for: a message wakes the output writer alone,
  // not the error writer as well, and the writers wake the finisher only once it waits.
  std::condition_variable out_wake;  // the output writer: a line, or closed
  std::condition_variable err_wake;  // the error writer: a line, a count to report, or closed
  std::condition_variable settled;   // finish: a writer got further
  Queue out, err;
  std::size_t messages_not_shown = 0;  // left out of standard output, not yet reported
  // Finishing: no more lines come, and the output writer ends once drained; the error writer
  // ends once drained after `errors_closed`, which comes with the last line.
  bool closed = false;
  bool errors_closed = false;
  std::string last_line;  // written after everything else
  std::function<void()> leave;

  bool out_settled() const { return out.drained() && (out.gone || out.dropped == 0); }
  bool err_settled() const {
    return err.drained() &&
           (err.gone || (messages_not_shown == 0 && err.dropped == 0 && last_line.empty()));
  }

  void write_output() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      out_wake.wait(lock, [this] { return !out.lines.empty() || closed; });
      if (out.lines.empty()) return;
      const std::string line = out.pop();
      out.writing = true;
      lock.unlock();
      const StreamWrite written = write_standard_stream(StandardStream::Output, line);
      lock.lock();
      out.writing = false;
      if (written != StreamWrite::Written) ++out.dropped;
      std::function<void()> leave_now;
      if (written == StreamWrite::Gone) {
        out.gone = true;
        out.dropped += out.lines.size();
        out.lines.clear();
        err.push(output_closed_line());
        leave_now = leave;
      }
      // Reported only once the queue has drained: the lines still queued come before the ones
      // left out.
      const std::size_t left_out = out.lines.empty() ? std::exchange(out.dropped, 0) : 0;
      messages_not_shown += left_out;
      if (left_out > 0 || out.gone) err_wake.notify_one();
      if (closed) settled.notify_all();
      if (out.gone) {
        lock.unlock();
        if (leave_now) leave_now();
        return;
      }
    }
  }

  void write_errors() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      err_wake.wait(lock, [this] {
        return messages_not_shown > 0 || !err.lines.empty() || err.dropped > 0 || errors_closed;
      });
      std::string text;
      if (!err.lines.empty()) {
        text = err.pop();
      } else if (messages_not_shown > 0) {
        text = messages_not_shown_line(std::exchange(messages_not_shown, 0));
      } else if (err.dropped > 0) {
        text = problems_not_shown_line(std::exchange(err.dropped, 0));
      } else if (errors_closed && !last_line.empty()) {
        text = std::exchange(last_line, std::string());
      } else {
        return;  // finishing, and nothing is left
      }
      err.writing = true;
      lock.unlock();
      // A line that cannot be written is lost: there is nowhere else to report it.
      const StreamWrite written = write_standard_stream(StandardStream::Error, text);
      lock.lock();
      err.writing = false;
      if (written == StreamWrite::Gone) {
        err.gone = true;
        err.lines.clear();
      }
      if (closed) settled.notify_all();
      if (err.gone) return;
    }
  }
};

JoinOutput::JoinOutput() : state_(std::make_shared<State>()) {
  ignore_broken_pipes();
  // The threads share the state: one blocked in a write for good outlives this object.
  output_writer_ = std::thread([state = state_] { state->write_output(); });
  error_writer_ = std::thread([state = state_] { state->write_errors(); });
}

JoinOutput::~JoinOutput() {
  finish();
}

void JoinOutput::message(std::string line) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return;
  if (state_->out.gone) {
    ++state_->messages_not_shown;
    state_->err_wake.notify_one();
  } else {
    state_->out.push(std::move(line) + '\n');
    state_->out_wake.notify_one();
  }
}

void JoinOutput::note(std::string line) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return;
  state_->err.push(std::move(line) + '\n');
  state_->err_wake.notify_one();
}

void JoinOutput::on_output_gone(std::function<void()> leave) {
  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->leave = leave;
    gone = state_->out.gone;
  }
  if (gone && leave) leave();
}

void JoinOutput::finish(std::string last_line) {
  if (finished_) return;
  finished_ = true;
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.closed = true;
  s.out_wake.notify_one();
  const bool out_done = s.settled.wait_for(lock, kDrainWait, [&s] { return s.out_settled(); });
  if (!out_done) {
    // A reader that does not read: what it has not taken is counted as not shown.
    s.messages_not_shown += s.out.lines.size() + s.out.dropped + (s.out.writing ? 1 : 0);
    s.out.lines.clear();
    s.out.dropped = 0;
  }
  // Taken whatever room is left: it tells how the join ended.
  if (!last_line.empty() && !s.err.gone) s.last_line = std::move(last_line) + '\n';
  s.errors_closed = true;
  s.err_wake.notify_one();
  const bool err_done = s.settled.wait_for(lock, kDrainWait, [&s] { return s.err_settled(); });
  lock.unlock();
  // A writer still blocked in a write is left to the end of the process.
  out_done ? output_writer_.join() : output_writer_.detach();
  err_done ? error_writer_.join() : error_writer_.detach();
}

}  // namespace kiv
