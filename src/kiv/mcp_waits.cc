#include "kiv/mcp_waits.h"

#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "common/cancel_signal.h"

namespace kiv {

struct WaitingCall {
  JsonValue progress_token;  // null: the client asked for no progress
  std::mutex mutex;
  bool over = false;       // answered, or cancelled: nothing more is written for it
  bool cancelled = false;  // the client cancelled it: it gets no answer
  std::int64_t progress = 0;
  CancelSignal cancel;  // ends the call's wait
};

namespace {

void reap_threads(WaitingCalls& calls) {
  for (auto it = calls.threads.begin(); it != calls.threads.end();) {
    if (*it->done) {
      it->thread.join();
      it = calls.threads.erase(it);
    } else {
      ++it;
    }
  }
}

// Writes a progress notification for the call unless it is over; progress only ever rises.
void report_progress(RpcOutput& out, WaitingCall& call, const std::string& message) {
  std::lock_guard lock(call.mutex);
  if (call.over || call.progress_token.is_null()) return;
  JsonValue params = JsonValue::object();
  params["progressToken"] = call.progress_token;
  params["progress"] = ++call.progress;
  params["message"] = message;
  (void)write_line(out, notification_line("notifications/progress", params));
}

// Ends the call: no answer is written for it, and its wait returns at once.
void cancel_call(WaitingCall& call) {
  {
    std::lock_guard lock(call.mutex);
    if (call.over) return;
    call.cancelled = true;
    call.over = true;
  }
  call.cancel.raise();
}

}  // namespace

void start_waiting_call(WaitingCalls& calls, const RpcReply& reply, JsonValue progress_token,
                        std::string waiting_for, WaitingRun run) {
  reap_threads(calls);
  const std::string key = json_text(reply.id);
  auto call = std::make_shared<WaitingCall>();
  call->progress_token = std::move(progress_token);
  {
    std::lock_guard lock(calls.mutex);
    if (calls.calls.contains(key)) {
      answer_error(reply, kInvalidRequest,
                   "Invalid Request: a call with this id is still in flight");
      return;
    }
    if (calls.calls.size() >= kMaxWaitingCalls) {
      answer_error(reply, kInternalError,
                   "too many calls waiting at once (" + std::to_string(kMaxWaitingCalls) +
                       "); try again once one has ended");
      return;
    }
    calls.calls.emplace(key, call);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [&calls, reply, waiting_for = std::move(waiting_for), run = std::move(run), call, key,
               done] {
    WaitControl control;
    control.cancel = &call->cancel;
    control.on_progress = [&reply, &call, &waiting_for] {
      report_progress(*reply.out, *call, waiting_for);
    };
    auto ran = run(control);
    {
      std::lock_guard lock(call->mutex);
      // A cancel that comes from here on finds the call over: the answer stands. One that came
      // before gets no answer, and what the call took waits again for every reader.
      const bool cancelled = call->cancelled;
      call->over = true;
      if (auto* answer = std::get_if<ToolAnswer>(&ran)) {
        if (cancelled) {
          answer_nothing(reply, std::move(answer->after));
        } else {
          answer_result(reply, std::move(answer->result), std::move(answer->after));
        }
      } else if (cancelled) {
        answer_nothing(reply);
      } else {
        answer_error(reply, kInternalError, std::get<std::string>(ran));
      }
    }
    {
      std::lock_guard lock(calls.mutex);
      calls.calls.erase(key);
    }
    *done = true;
  };
  try {
    calls.threads.push_back(WaitingThread{std::thread(std::move(body)), done});
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(calls.mutex);
      calls.calls.erase(key);
    }
    answer_error(reply, kInternalError, std::string("cannot start the call's thread: ") + e.what());
  }
}

void cancel_waiting_call(WaitingCalls& calls, const JsonValue& id) {
  std::shared_ptr<WaitingCall> call;
  {
    std::lock_guard lock(calls.mutex);
    const auto it = calls.calls.find(json_text(id));
    if (it == calls.calls.end()) return;  // unknown or over: nothing to do
    call = it->second;
  }
  cancel_call(*call);
}

void end_waiting_calls(WaitingCalls& calls) {
  std::vector<std::shared_ptr<WaitingCall>> in_flight;
  {
    std::lock_guard lock(calls.mutex);
    for (auto& [key, call] : calls.calls) in_flight.push_back(call);
  }
  for (auto& call : in_flight) cancel_call(*call);
  for (auto& waiting : calls.threads) waiting.thread.join();
  calls.threads.clear();
}

}  // namespace kiv
