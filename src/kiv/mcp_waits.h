#pragma once
// The MCP server's calls that wait (a ring, an inbox with a wait): each runs on a thread of its
// own while the server goes on reading, reports progress while it waits when the client gave a
// progressToken, and ends without an answer when the client cancels it. What a cancelled call
// took is given back, so that a server that goes on running holds nothing back.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common/json_rpc.h"
#include "common/perch_wait.h"
#include "kiv/mcp_tools.h"

namespace kiv {

// Calls that wait, in flight at once; one more is refused, so that a flood of them cannot take
// every thread the system has.
inline constexpr std::size_t kMaxWaitingCalls = 64;

struct WaitingCall;

struct WaitingThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The calls in flight. Started, cancelled and ended by the thread that reads the requests; each
// call's own thread takes itself out when it is over.
struct WaitingCalls {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<WaitingCall>> calls;  // by the id's JSON text: 1 and
                                                              // "1" differ
  std::list<WaitingThread> threads;                           // the reading thread's only
};

// What a waiting call runs: the answer (its result as it goes on the wire, and what it took) or
// an internal error's text, as run_tool gives them.
using WaitingRun = std::function<std::variant<ToolAnswer, std::string>(const WaitControl&)>;

// Runs `run` on a thread of its own and answers `reply` with what it gives, unless the call is
// cancelled first. A request whose id is in flight already, or one past kMaxWaitingCalls, is
// answered with an error at once. With a progress token (not null), the call writes a
// notifications/progress on `reply`'s output each time its wait reports, saying `waiting_for`.
void start_waiting_call(WaitingCalls& calls, const RpcReply& reply, JsonValue progress_token,
                        std::string waiting_for, WaitingRun run);

// Cancels the call in flight with this id (nothing when there is none): it gets no answer, and
// its wait returns at once.
void cancel_waiting_call(WaitingCalls& calls, const JsonValue& id);

// Cancels every call still in flight and waits for their threads.
void end_waiting_calls(WaitingCalls& calls);

}  // namespace kiv
