#pragma once
// JSON-RPC 2.0 messages, one per line of text: reading a line into a value, telling what kind of
// message a value is, writing the lines of responses, errors and notifications, and answering
// each request on a line of its own or in its batch's answer. Nothing here knows what the
// methods mean.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/standard_streams.h"

namespace kiv {

// Objects keep their keys in the order written, so that the lines written read in a natural order.
using JsonValue = nlohmann::ordered_json;

// The error codes that JSON-RPC itself defines.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// How deep arrays and objects may nest in a message read: deeper is refused (TooDeep), so that
// no message can make the code that walks a value recurse without bound.
inline constexpr std::size_t kMaxJsonDepth = 64;

enum class LineShape {
  NotJson,  // not one JSON text (also text that is not UTF-8)
  TooDeep,  // JSON nested deeper than kMaxJsonDepth
  Single,   // one value that is not an array: a message, or something that is not one
  Batch,    // an array: a batch of messages (possibly empty, or holding things that are not)
};

struct ParsedLine {
  LineShape shape = LineShape::NotJson;
  JsonValue value;  // for Single and Batch
};

// Reads one line (white space around the value allowed, nothing else).
ParsedLine parse_line(std::string_view line);

enum class MessageKind {
  Request,       // method and id
  Notification,  // method, no id
  Response,      // a result or an error for an id, no method
  Invalid,       // none of these
};

struct RpcMessage {
  MessageKind kind = MessageKind::Invalid;
  // A request's or response's id: a string or an integer. Null for a notification, and for an
  // invalid message whose id could not be read (an error answer then carries null).
  JsonValue id;
  std::string method;
  JsonValue params;     // an object or an array, or null when absent
  std::string problem;  // for Invalid: what is wrong, for the error's message
};

// What kind of message a value is, by JSON-RPC 2.0 and the stricter rules of its users: an id is
// a string or an integer (never null, never a fraction), params an object or array when present.
// The value's params are moved into the message.
RpcMessage classify_message(JsonValue value);

// Whether a value may serve as an id: a string or an integer.
bool is_valid_id(const JsonValue& id);

// The lines (compact JSON, no line feed) of a result, an error (with data unless it is null) and
// a notification (params left out when null). Text that is not UTF-8 has its invalid bytes
// written as U+FFFD.
std::string result_line(const JsonValue& id, JsonValue result);
std::string error_line(const JsonValue& id, int code, std::string_view message,
                       const JsonValue& data = nullptr);
std::string notification_line(std::string_view method, const JsonValue& params);

// A value's compact JSON text, with invalid UTF-8 written as U+FFFD.
std::string json_text(const JsonValue& value);

// Where the lines go: `write` is called with one whole line (its line feed included) at a time,
// never from two threads at once, and never again once it has said Gone.
struct RpcOutput {
  std::function<StreamWrite(std::string_view line)> write;
  std::mutex mutex;
  std::atomic<bool> gone{false};  // the reader of the output has closed it for good
};

// Writes `line` and a line feed unless the output is gone (then Gone). Safe from any thread.
StreamWrite write_line(RpcOutput& out, std::string line);

// What becomes of what a request's handling took once its answer's fate is known: `written` runs
// once the line that carries the answer has been written whole, `dropped` when it never will be
// (the request is left unanswered, or the write failed). Either may be empty.
struct Settle {
  std::function<void()> written;
  std::function<void()> dropped;
};

// The answers of one batch, gathered until each of its messages has been answered or left
// unanswered.
struct RpcBatch;

// Where the answer to one message goes: a line of its own, or its place in its batch's answer,
// which is one line written once the batch's last message has been answered or left unanswered
// (and no line at all when none was answered). Every message of a batch is answered or left
// unanswered exactly once; `out` must outlive the replies.
struct RpcReply {
  RpcOutput* out = nullptr;
  std::shared_ptr<RpcBatch> batch;  // none: a line of its own
  JsonValue id;                     // the message's id; null when it has none that may be answered
};

// A reply for each message of a batch of `size` messages (size > 0): copies of it, each given its
// message's id.
RpcReply batch_reply(RpcOutput& out, std::size_t size);

// Answers with a result, or with an error (with data unless it is null), and settles `after` by
// whether the line carrying the answer was written. Safe from any thread.
void answer_result(const RpcReply& reply, JsonValue result, Settle after = {});
void answer_error(const RpcReply& reply, int code, std::string_view message,
                  const JsonValue& data = nullptr);

// Leaves the message unanswered (a notification, a response, a cancelled request), which a batch
// counts as its message's turn; `after` is dropped.
void answer_nothing(const RpcReply& reply, Settle after = {});

}  // namespace kiv
