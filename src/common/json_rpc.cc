#include "common/json_rpc.h"

#include <utility>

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

}  // namespace kiv
