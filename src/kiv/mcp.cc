#include "kiv/mcp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "common/json_rpc.h"
#include "common/line_reader.h"
#include "common/standard_streams.h"
#include "kiv/mcp_tools.h"
#include "kiv/mcp_waits.h"

namespace kiv {
namespace {

using Json = JsonValue;

// ---- Revisions ----------------------------------------------------------------------------

// The revision whose requests carry it in `_meta`, without `initialize`.
constexpr std::string_view kStatelessRevision = "2026-07-28";
// The revisions that open with `initialize`, newest first.
constexpr std::array<std::string_view, 4> kInitializeRevisions = {"2025-11-25", "2025-06-18",
                                                                  "2025-03-26", "2024-11-05"};
constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
// The error the stateless revision gives for a revision the server does not speak.
constexpr int kUnsupportedProtocolVersion = -32022;
// How long a client may keep the tool list and the discovery result: they change only with kiv.
constexpr std::int64_t kListTtlMs = 3600 * 1000;

constexpr const char* kInstructions =
    "kiv connects the coding-agent sessions on this machine: each session is a perch with an "
    "id, and perches send each other text messages. Use whoami to learn your own perch, list "
    "to see the others, send to leave a message or ring to send one and wait for the answer, "
    "and inbox (optionally waiting) to read the messages sent to you.";

constexpr std::size_t kReadPiece = 64 * 1024;

std::string revisions_text() {
  std::string text(kStatelessRevision);
  for (const auto revision : kInitializeRevisions) text.append(", ").append(revision);
  return text;
}

Json supported_revisions() {
  Json list = Json::array();
  list.push_back(kStatelessRevision);
  for (const auto revision : kInitializeRevisions) list.push_back(revision);
  return list;
}

struct Server {
  McpOptions options;
  RpcOutput out;
  std::optional<std::string> revision;  // negotiated by initialize
  WaitingCalls waits;
};

// ---- Requests -------------------------------------------------------------------------------

// A request's revision era: the stateless one carries its revision in _meta.
struct RequestMeta {
  const Json* meta = nullptr;  // params._meta when it is an object
  bool stateless = false;
};

RequestMeta request_meta(const Json& params) {
  RequestMeta m;
  if (params.is_object()) {
    const auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) m.meta = &*it;
  }
  m.stateless = m.meta && m.meta->contains(kVersionKey);
  return m;
}

Json server_info(const Server& server) {
  Json info = Json::object();
  info["name"] = "kiv";
  info["version"] = server.options.version;
  return info;
}

// A result of the stateless revision: marked complete, and naming the server.
Json stateless_result(const Server& server, Json result) {
  result["resultType"] = "complete";
  Json meta = Json::object();
  meta[kServerInfoKey] = server_info(server);
  result["_meta"] = std::move(meta);
  return result;
}

// A result as it goes on the wire: the stateless revision's is marked and names the server.
Json finished_result(const Server& server, bool stateless, Json result) {
  return stateless ? stateless_result(server, std::move(result)) : result;
}

bool batches_allowed(const Server& server) {
  return server.revision && (*server.revision == "2024-11-05" || *server.revision == "2025-03-26");
}

// Whether arguments that do not fit a tool's input schema are answered as a tool error, which the
// model reads and can mend, rather than as a protocol error: from 2025-11-25 on.
bool arguments_refused_as_tool_error(const Server& server, bool stateless) {
  return stateless || (server.revision && *server.revision >= "2025-11-25");
}

void call_tool(Server& server, const RpcMessage& request, bool stateless, const RpcReply& reply) {
  auto call = read_tool_call(request.params);
  if (!call) {
    const CallRefusal& refusal = call.error();
    if (!refusal.bad_arguments) {
      answer_error(reply, kInvalidParams, refusal.message);
    } else if (arguments_refused_as_tool_error(server, stateless)) {
      answer_result(reply, finished_result(server, stateless, refused_arguments_result(refusal)));
    } else {
      answer_error(reply, kInvalidParams, "Invalid params: " + refusal.message);
    }
    return;
  }
  if (tool_call_waits(*call)) {
    Json token;
    const RequestMeta meta = request_meta(request.params);
    if (meta.meta) {
      const auto it = meta.meta->find("progressToken");
      if (it != meta.meta->end() && is_valid_id(*it)) token = *it;
    }
    std::string waiting = waiting_for(*call);
    start_waiting_call(server.waits, reply, std::move(token), std::move(waiting),
                       [&server, stateless, call = std::move(*call)](const WaitControl& control) {
                         auto ran = run_tool(server.options.id, call, control);
                         if (auto* answer = std::get_if<ToolAnswer>(&ran)) {
                           answer->result =
                               finished_result(server, stateless, std::move(answer->result));
                         }
                         return ran;
                       });
    return;
  }
  auto ran = run_tool(server.options.id, *call);
  if (auto* answer = std::get_if<ToolAnswer>(&ran)) {
    answer_result(reply, finished_result(server, stateless, std::move(answer->result)),
                  std::move(answer->after));
  } else {
    answer_error(reply, kInternalError, std::get<std::string>(ran));
  }
}

Json initialize_result(const Server& server) {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json result = Json::object();
  result["protocolVersion"] = *server.revision;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = server_info(server);
  result["instructions"] = kInstructions;
  return result;
}

Json discover_result(const Server& server) {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json result = Json::object();
  result["supportedVersions"] = supported_revisions();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["ttlMs"] = kListTtlMs;
  result["cacheScope"] = "public";
  return stateless_result(server, std::move(result));
}

// The list is given whole, with no nextCursor: any cursor a client sends is one the server never
// gave. Null counts as none.
bool asks_with_cursor(const Json& params) {
  if (!params.is_object()) return false;
  const auto cursor = params.find("cursor");
  return cursor != params.end() && !cursor->is_null();
}

constexpr const char* kUnknownCursor =
    "Invalid params: this cursor was never given (tools/list gives every tool at once)";

Json tools_list_result(bool stateless) {
  Json result = Json::object();
  result["tools"] = tool_list();
  if (stateless) {
    result["ttlMs"] = kListTtlMs;
    result["cacheScope"] = "public";
  }
  return result;
}

void handle_stateless(Server& server, const RpcMessage& request, const RequestMeta& meta,
                      const RpcReply& reply) {
  const Json& version = (*meta.meta)[kVersionKey];
  if (!version.is_string()) {
    answer_error(reply, kInvalidParams,
                 std::string("Invalid params: _meta.") + kVersionKey + " must be a string");
    return;
  }
  if (version != kStatelessRevision) {
    Json data = Json::object();
    data["supported"] = supported_revisions();
    data["requested"] = version;
    answer_error(reply, kUnsupportedProtocolVersion, "Unsupported protocol version", data);
    return;
  }
  const auto capabilities = meta.meta->find(kCapabilitiesKey);
  if (capabilities == meta.meta->end() || !capabilities->is_object()) {
    answer_error(reply, kInvalidParams,
                 std::string("Invalid params: _meta.") + kCapabilitiesKey + " must be an object");
    return;
  }
  if (request.method == "server/discover") {
    answer_result(reply, discover_result(server));
  } else if (request.method == "tools/list") {
    if (asks_with_cursor(request.params)) {
      answer_error(reply, kInvalidParams, kUnknownCursor);
      return;
    }
    answer_result(reply, finished_result(server, true, tools_list_result(true)));
  } else if (request.method == "tools/call") {
    call_tool(server, request, true, reply);
  } else {
    answer_error(reply, kMethodNotFound, "Method not found: " + request.method);
  }
}

void handle_initialize(Server& server, const RpcMessage& request, const RpcReply& reply) {
  if (reply.batch) {
    answer_error(reply, kInvalidRequest, "Invalid Request: initialize cannot be part of a batch");
    return;
  }
  if (server.revision) {
    answer_error(reply, kInvalidRequest, "Invalid Request: the server is initialized already");
    return;
  }
  const Json& params = request.params;
  const auto asked = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || asked == params.end() || !asked->is_string()) {
    answer_error(reply, kInvalidParams,
                 "Invalid params: initialize needs \"protocolVersion\", a string");
    return;
  }
  const auto known = std::find(kInitializeRevisions.begin(), kInitializeRevisions.end(),
                               asked->get<std::string>());
  server.revision =
      std::string(known != kInitializeRevisions.end() ? *known : kInitializeRevisions[0]);
  answer_result(reply, initialize_result(server));
}

void handle_request(Server& server, const RpcMessage& request, const RpcReply& reply) {
  const RequestMeta meta = request_meta(request.params);
  if (meta.stateless) {
    handle_stateless(server, request, meta, reply);
    return;
  }
  const std::string& method = request.method;
  if (method == "initialize") {
    handle_initialize(server, request, reply);
  } else if (method == "ping") {
    answer_result(reply, Json::object());
  } else if (method == "server/discover") {
    answer_error(reply, kInvalidParams,
                 std::string("Invalid params: server/discover needs _meta.") + kVersionKey +
                     " (supported: " + revisions_text() + ")");
  } else if (method != "tools/list" && method != "tools/call") {
    answer_error(reply, kMethodNotFound, "Method not found: " + method);
  } else if (!server.revision) {
    answer_error(reply, kInvalidRequest,
                 "Invalid Request: the server is not initialized; send initialize first "
                 "(supported: " +
                     revisions_text() + ")");
  } else if (method == "tools/list") {
    if (asks_with_cursor(request.params)) {
      answer_error(reply, kInvalidParams, kUnknownCursor);
    } else {
      answer_result(reply, tools_list_result(false));
    }
  } else {
    call_tool(server, request, false, reply);
  }
}

void handle_notification(Server& server, const RpcMessage& note) {
  if (note.method != "notifications/cancelled" || !note.params.is_object()) return;
  const auto id = note.params.find("requestId");
  if (id == note.params.end() || !is_valid_id(*id)) return;
  cancel_waiting_call(server.waits, *id);
}

// Handles one message, alone or of a batch: `where` says which, and the message's id is filled
// in once the message has been read.
void handle_value(Server& server, Json value, RpcReply where) {
  const RpcMessage message = classify_message(std::move(value));
  RpcReply reply = std::move(where);
  reply.id = message.id;
  switch (message.kind) {
    case MessageKind::Invalid:
      answer_error(reply, kInvalidRequest, "Invalid Request: " + message.problem);
      return;
    case MessageKind::Response:  // the server asks nothing, so it awaits no response
      answer_nothing(reply);
      return;
    case MessageKind::Notification:
      handle_notification(server, message);
      answer_nothing(reply);
      return;
    case MessageKind::Request:
      handle_request(server, message, reply);
      return;
  }
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

void handle_line(Server& server, const Line& line) {
  // What is wrong with the line as a whole is answered on a line of its own, with a null id.
  const RpcReply whole{.out = &server.out, .batch = nullptr, .id = nullptr};
  if (line.too_long) {
    answer_error(whole, kInvalidRequest,
                 "Invalid Request: a line longer than " + std::to_string(kMaxMcpLine) +
                     " bytes; it is dropped");
    return;
  }
  if (blank(line.text)) return;
  ParsedLine parsed = parse_line(line.text);
  switch (parsed.shape) {
    case LineShape::NotJson:
      answer_error(whole, kParseError, "Parse error: the line is not JSON text");
      return;
    case LineShape::TooDeep:
      answer_error(
          whole, kInvalidRequest,
          "Invalid Request: JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return;
    case LineShape::Single:
      handle_value(server, std::move(parsed.value), whole);
      return;
    case LineShape::Batch:
      break;
  }
  if (!batches_allowed(server)) {
    answer_error(whole, kInvalidRequest,
                 server.revision
                     ? "Invalid Request: revision " + *server.revision + " takes no batches"
                     : std::string("Invalid Request: no batches before initialize"));
    return;
  }
  if (parsed.value.empty()) {
    answer_error(whole, kInvalidRequest, "Invalid Request: an empty batch");
    return;
  }
  const RpcReply batch = batch_reply(server.out, parsed.value.size());
  for (auto& element : parsed.value) handle_value(server, std::move(element), batch);
}

}  // namespace

int serve_mcp(const McpOptions& options, const McpStreams& streams) {
  Server server;
  server.options = options;
  server.out.write = streams.write;
  LineReader reader;
  reader.limit = kMaxMcpLine;
  const std::function<void(const Line&)> on_line = [&server](const Line& line) {
    try {
      handle_line(server, line);
    } catch (const std::bad_alloc&) {
      answer_error(RpcReply{.out = &server.out, .batch = nullptr, .id = nullptr}, kInternalError,
                   "Internal error: out of memory for this message");
    }
  };
  std::vector<char> buffer(kReadPiece);
  int code = 0;
  while (!server.out.gone) {
    const auto n = streams.read(buffer.data(), buffer.size());
    if (!n) {
      log_problem(n.error());
      code = 1;
      break;
    }
    if (*n == 0) {
      finish_lines(reader, on_line);
      break;
    }
    feed_lines(reader, std::string_view(buffer.data(), *n), on_line);
  }
  end_waiting_calls(server.waits);
  return code;
}

int run_mcp(const McpOptions& options) {
  ignore_broken_pipes();
  const McpStreams streams{
      .read = [](char* buffer, std::size_t size) { return read_standard_input(buffer, size); },
      .write =
          [](std::string_view bytes) {
            return write_standard_stream(StandardStream::Output, bytes);
          }};
  return serve_mcp(options, streams);
}

}  // namespace kiv
