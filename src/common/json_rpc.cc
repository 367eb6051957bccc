#include "common/json_rpc.h"

#include <optional>
#include <utility>
#include <vector>

namespace kiv {
namespace {

// Builds the value as nlohmann's own reader does, refusing arrays and objects nested deeper
// than the limit before they are built. Parse errors are reported by the return value, never
// thrown.
struct DepthLimitedReader {
  explicit DepthLimitedReader(JsonValue& root) : dom(root, false) {}

  nlohmann::detail::json_sax_dom_parser<JsonValue> dom;
  std::size_t depth = 0;
  bool too_deep = false;

  bool null() { return dom.null(); }
  bool boolean(bool value) { return dom.boolean(value); }
  bool number_integer(JsonValue::number_integer_t value) { return dom.number_integer(value); }
  bool number_unsigned(JsonValue::number_unsigned_t value) { return dom.number_unsigned(value); }
  bool number_float(JsonValue::number_float_t value, const std::string& text) {
    return dom.number_float(value, text);
  }
  bool string(std::string& value) { return dom.string(value); }
  bool binary(JsonValue::binary_t& value) { return dom.binary(value); }
  bool start_object(std::size_t size) { return enter() && dom.start_object(size); }
  bool key(std::string& value) { return dom.key(value); }
  bool end_object() {
    --depth;
    return dom.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom.start_array(size); }
  bool end_array() {
    --depth;
    return dom.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool enter() {
    if (++depth <= kMaxJsonDepth) return true;
    too_deep = true;
    return false;
  }
};

std::string dump(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

JsonValue envelope(const JsonValue& id) {
  JsonValue message = JsonValue::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  return message;
}

void settle(const Settle& s, StreamWrite write) {
  const auto& f = write == StreamWrite::Written ? s.written : s.dropped;
  if (f) f();
}

}  // namespace

struct RpcBatch {
  std::mutex mutex;
  std::size_t outstanding = 0;
  std::vector<std::string> answers;  // compact JSON texts
  std::vector<Settle> settles;
};

namespace {

// Delivers an answer (none: the message gets no answer), and settles what its handling took by
// whether the answer's line was written.
void deliver(const RpcReply& reply, std::optional<std::string> answer, Settle after) {
  if (!answer) settle(after, StreamWrite::Failed);
  if (!reply.batch) {
    if (answer) settle(after, write_line(*reply.out, std::move(*answer)));
    return;
  }
  RpcBatch& batch = *reply.batch;
  std::string line;
  std::vector<Settle> settles;
  {
    std::lock_guard lock(batch.mutex);
    if (answer) {
      batch.answers.push_back(std::move(*answer));
      batch.settles.push_back(std::move(after));
    }
    if (--batch.outstanding > 0 || batch.answers.empty()) return;
    // Pushed and appended, never assigned from a literal: GCC 12 at -O3 takes that assignment,
    // inlined here, for an overlapping copy.
    line.push_back('[');
    for (std::size_t i = 0; i < batch.answers.size(); ++i) {
      if (i > 0) line.push_back(',');
      line.append(batch.answers[i]);
    }
    line.push_back(']');
    batch.answers.clear();
    settles.swap(batch.settles);
  }
  const StreamWrite written = write_line(*reply.out, std::move(line));
  for (const auto& s : settles) settle(s, written);
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
  ParsedLine parsed;
  DepthLimitedReader reader(parsed.value);
  const bool ok = JsonValue::sax_parse(line.begin(), line.end(), &reader,
                                       nlohmann::detail::input_format_t::json, true);
  if (!ok || reader.dom.is_errored()) {
    parsed.value = nullptr;
    parsed.shape = reader.too_deep ? LineShape::TooDeep : LineShape::NotJson;
    return parsed;
  }
  parsed.shape = parsed.value.is_array() ? LineShape::Batch : LineShape::Single;
  return parsed;
}

bool is_valid_id(const JsonValue& id) {
  return id.is_string() || id.is_number_integer();
}

RpcMessage classify_message(JsonValue value) {
  RpcMessage message;
  if (!value.is_object()) {
    message.problem = "a message is a JSON object";
    return message;
  }
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  if (has_id && is_valid_id(*id)) message.id = *id;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") {
    message.problem = "\"jsonrpc\" must be \"2.0\"";
    return message;
  }
  if (has_id && !is_valid_id(*id)) {
    message.problem = "an id is a string or an integer";
    return message;
  }
  const auto method = value.find("method");
  if (method == value.end()) {
    const bool has_result = value.contains("result");
    const bool has_error = value.contains("error");
    if (has_id && has_result != has_error) {
      message.kind = MessageKind::Response;
    } else {
      message.problem =
          "a message has a \"method\", or is a response with an id and either "
          "\"result\" or \"error\"";
    }
    return message;
  }
  if (!method->is_string()) {
    message.problem = "\"method\" must be a string";
    return message;
  }
  const auto params = value.find("params");
  if (params != value.end() && !params->is_object() && !params->is_array()) {
    message.problem = "\"params\" must be an object or an array";
    return message;
  }
  message.kind = has_id ? MessageKind::Request : MessageKind::Notification;
  message.method = method->get<std::string>();
  if (params != value.end()) message.params = std::move(*params);
  return message;
}

std::string result_line(const JsonValue& id, JsonValue result) {
  JsonValue message = envelope(id);
  message["result"] = std::move(result);
  return dump(message);
}

std::string error_line(const JsonValue& id, int code, std::string_view message,
                       const JsonValue& data) {
  JsonValue error = JsonValue::object();
  error["code"] = code;
  error["message"] = std::string(message);
  if (!data.is_null()) error["data"] = data;
  JsonValue line = envelope(id);
  line["error"] = std::move(error);
  return dump(line);
}

std::string notification_line(std::string_view method, const JsonValue& params) {
  JsonValue message = JsonValue::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  if (!params.is_null()) message["params"] = params;
  return dump(message);
}

std::string json_text(const JsonValue& value) {
  return dump(value);
}

StreamWrite write_line(RpcOutput& out, std::string line) {
  line += '\n';
  std::lock_guard lock(out.mutex);
  if (out.gone) return StreamWrite::Gone;
  const StreamWrite written = out.write(line);
  if (written == StreamWrite::Gone) out.gone = true;
  return written;
}

RpcReply batch_reply(RpcOutput& out, std::size_t size) {
  auto batch = std::make_shared<RpcBatch>();
  batch->outstanding = size;
  return RpcReply{.out = &out, .batch = std::move(batch), .id = nullptr};
}

void answer_result(const RpcReply& reply, JsonValue result, Settle after) {
  deliver(reply, result_line(reply.id, std::move(result)), std::move(after));
}

void answer_error(const RpcReply& reply, int code, std::string_view message,
                  const JsonValue& data) {
  deliver(reply, error_line(reply.id, code, message, data), {});
}

void answer_nothing(const RpcReply& reply, Settle after) {
  deliver(reply, std::nullopt, std::move(after));
}

}  // namespace kiv
