#pragma once
// JSON-RPC 2.0 messages, one per line of text: reading a line into a value, telling what kind of
// message a value is, and writing the lines of responses, errors and notifications. Nothing here
// knows what the methods mean.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace kiv
