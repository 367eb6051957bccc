#include "kiv/mcp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.h"
#include "common/home.h"
#include "common/json_rpc.h"
#include "common/line_reader.h"
#include "common/outcomes.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/platform.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "kiv/inbox.h"
#include "kiv/list.h"
#include "kiv/ring.h"
#include "kiv/send.h"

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

// Calls that wait, in flight at once; one more is refused, so that a flood of them cannot take
// every thread the system has.
constexpr std::size_t kMaxWaitingCalls = 64;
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

// ---- Output: whole lines, one writer at a time ----------------------------------------------

struct Output {
  const McpStreams* streams = nullptr;
  std::mutex mutex;
  std::atomic<bool> gone{false};  // the reader of the output has closed it for good
};

StreamWrite write_line(Output& out, std::string line) {
  line += '\n';
  std::lock_guard lock(out.mutex);
  if (out.gone) return StreamWrite::Gone;
  const StreamWrite written = out.streams->write(line);
  if (written == StreamWrite::Gone) out.gone = true;
  return written;
}

void log_problem(const std::string& text) {
  (void)write_standard_stream(StandardStream::Error, "kiv mcp: " + text + '\n');
}

// What becomes of what a call took once its answer's fate is known: `written` runs once the
// answer's line has been written whole (what the call took is removed only then), `dropped` when
// it never will be (cancelled, or the write failed), so that the server, which goes on running,
// does not keep holding it.
struct Settle {
  std::function<void()> written;
  std::function<void()> dropped;
};

void settle(const Settle& s, StreamWrite write) {
  const auto& f = write == StreamWrite::Written ? s.written : s.dropped;
  if (f) f();
}

// Where the answer to one request goes: a line of its own, or its place in a batch's answer,
// which is written once every request of the batch has been answered (or dropped).
struct Batch {
  std::mutex mutex;
  std::size_t outstanding = 0;
  std::vector<std::string> answers;  // compact JSON texts
  std::vector<Settle> settles;
};

struct Reply {
  std::shared_ptr<Batch> batch;  // none: the answer is a line of its own
};

// Delivers an answer (none: the request gets no answer, as a cancelled one), and settles what
// its call took by whether the answer's line was written.
void deliver(Output& out, const Reply& reply, std::optional<std::string> answer,
             Settle after = {}) {
  if (!answer) settle(after, StreamWrite::Failed);
  if (!reply.batch) {
    if (answer) settle(after, write_line(out, std::move(*answer)));
    return;
  }
  Batch& batch = *reply.batch;
  std::string line;
  std::vector<Settle> settles;
  {
    std::lock_guard lock(batch.mutex);
    if (answer) {
      batch.answers.push_back(std::move(*answer));
      batch.settles.push_back(std::move(after));
    }
    if (--batch.outstanding > 0 || batch.answers.empty()) return;
    line = "[";
    for (std::size_t i = 0; i < batch.answers.size(); ++i) {
      if (i > 0) line += ',';
      line += batch.answers[i];
    }
    line += ']';
    batch.answers.clear();
    settles.swap(batch.settles);
  }
  const StreamWrite written = write_line(out, std::move(line));
  for (const auto& s : settles) settle(s, written);
}

// ---- Calls in flight ------------------------------------------------------------------------

struct Call {
  Json id;
  Json progress_token;  // null: the client asked for no progress
  std::mutex mutex;
  bool over = false;       // answered, or cancelled: nothing more is written for it
  bool cancelled = false;  // the client cancelled it: it gets no answer
  std::int64_t progress = 0;
  CancelSignal cancel;  // ends the call's wait
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Server {
  McpOptions options;
  Output out;
  std::optional<std::string> revision;  // negotiated by initialize
  std::mutex calls_mutex;
  std::map<std::string, std::shared_ptr<Call>> calls;  // by the id's JSON text: 1 and "1" differ
  std::list<Worker> workers;                           // touched by the reading thread only
};

void reap_workers(Server& server) {
  for (auto it = server.workers.begin(); it != server.workers.end();) {
    if (*it->done) {
      it->thread.join();
      it = server.workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Writes a progress notification for the call unless it is over; progress only ever rises.
void report_progress(Server& server, Call& call, const std::string& message) {
  std::lock_guard lock(call.mutex);
  if (call.over || call.progress_token.is_null()) return;
  Json params = Json::object();
  params["progressToken"] = call.progress_token;
  params["progress"] = ++call.progress;
  params["message"] = message;
  (void)write_line(server.out, notification_line("notifications/progress", params));
}

// Ends the call: no answer is written for it, and its wait returns at once.
void cancel_call(Call& call) {
  {
    std::lock_guard lock(call.mutex);
    if (call.over) return;
    call.cancelled = true;
    call.over = true;
  }
  call.cancel.raise();
}

// ---- Who the server speaks for --------------------------------------------------------------

// Read afresh on each call: the host integration may write the session's line only after the
// host started the server. KIV comes last, as every session started from one shell inherits it.
std::optional<std::string> speaking_for(const McpOptions& options) {
  if (options.id) return options.id;
  const EnvVar session = read_env("CLAUDE_CODE_SESSION_ID");
  if (session.text && !session.text->empty()) {
    if (auto perch = session_perch(kivery_dir(), *session.text)) return perch;
  }
  const EnvVar kiv = read_env("KIV");
  if (kiv.text && !kiv.text->empty()) return kiv.text;
  return std::nullopt;
}

constexpr const char* kNoIdentity =
    "kiv does not know which perch this session is. Start the server as `kiv mcp --id ID`, or "
    "give it KIV=ID in its environment (the \"env\" of its entry in .mcp.json), where ID is the "
    "perch this session joined as.";

// ---- Tool results ---------------------------------------------------------------------------

struct ToolAnswer {
  Json result;   // the CallToolResult
  Settle after;  // what the call took: removed once the answer is out, else given back
};

Json text_block(std::string text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

// An outcome's result: its JSON as structuredContent and as the last text block, after the
// texts that explain it.
Json outcome_result(const std::string& outcome_json, bool is_error,
                    std::vector<std::string> texts = {}) {
  Json content = Json::array();
  for (auto& text : texts) content.push_back(text_block(std::move(text)));
  content.push_back(text_block(outcome_json));
  Json result = Json::object();
  result["content"] = std::move(content);
  result["structuredContent"] = Json::parse(outcome_json);
  result["isError"] = is_error;
  return result;
}

// A failure with no outcome: the text a model can act on.
Json failure_result(std::string text) {
  Json result = Json::object();
  result["content"] = Json::array({text_block(std::move(text))});
  result["isError"] = true;
  return result;
}

// An answer that took nothing.
ToolAnswer plain(Json result) {
  ToolAnswer answer;
  answer.result = std::move(result);
  return answer;
}

// ---- The tools ------------------------------------------------------------------------------

enum class ArgType { String, Number, Boolean };

struct Arg {
  const char* name;
  ArgType type;
  const char* description;
  bool required = false;
  double minimum = 0;
  double maximum = 0;  // numbers only
};

struct ToolArgs {
  std::map<std::string, Json> values;
  std::string text(const char* name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second.get<std::string>();
  }
  double number(const char* name, double fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second.get<double>();
  }
  bool flag(const char* name) const {
    const auto it = values.find(name);
    return it != values.end() && it->second.get<bool>();
  }
};

enum class ToolId { Send, Ring, Inbox, List, Whoami };

struct Tool {
  ToolId id;
  const char* name;
  const char* title;
  const char* description;
  std::vector<Arg> args;
  const char* output_schema;  // JSON text
  bool read_only;
};

constexpr const char* kSendSchema =
    R"({"type":"object","properties":{"target":{"type":"string"},"status":{"type":"string",)"
    R"("enum":["sent","queued","no_perch","empty_message"]},"queued":{"type":"boolean"}},)"
    R"("required":["target","status","queued"]})";
constexpr const char* kRingSchema =
    R"({"type":"object","properties":{"target":{"type":"string"},"status":{"type":"string",)"
    R"("enum":["sent_and_replied","queued","no_perch","empty_message","no_reply"]},)"
    R"("reply":{"type":["string","null"]}},"required":["target","status","reply"]})";
constexpr const char* kInboxSchema =
    R"({"type":"object","properties":{"id":{"type":"string"},"messages":{"type":"array",)"
    R"("items":{"type":"object","properties":{"from":{"type":"string"},"body":{"type":"string"},)"
    R"("received_at":{"type":"string"},"via":{"type":"string","enum":["tcp","spool"]},)"
    R"("message_id":{"type":"string"},"in_reply_to":{"type":["string","null"]}},)"
    R"("required":["from","body","received_at","via","message_id","in_reply_to"]}}},)"
    R"("required":["id","messages"]})";
constexpr const char* kListSchema =
    R"({"type":"object","$defs":{"perch":{"type":"object","properties":{"id":{"type":"string"},)"
    R"("pending":{"type":"integer","minimum":0},"state":{"type":"string"},)"
    R"("online":{"type":"boolean"},"is_live":{"type":"boolean"}},)"
    R"("required":["id","pending","state","online","is_live"]}},"properties":{)"
    R"("online":{"type":"array","items":{"$ref":"#/$defs/perch"}},)"
    R"("offline":{"type":"array","items":{"$ref":"#/$defs/perch"}}},)"
    R"("required":["online","offline"]})";
constexpr const char* kWhoamiSchema =
    R"({"type":"object","properties":{"kiv_id":{"type":"string"},"is_live":{"type":"boolean"}},)"
    R"("required":["kiv_id","is_live"]})";

constexpr double kMaxWaitSeconds = 86400.0 * 365;

const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = {
      {ToolId::Send,
       "send",
       "Send a message",
       "Send a text message to another agent session's perch. It is delivered at once when that "
       "session is live, or kept for it until it reads its inbox (status \"queued\"). Does not "
       "wait for an answer: use ring for that. Use list to see the perches. When you answer a "
       "message, set in_reply_to to that message's message_id, so that the agent waiting for "
       "the answer gets it.",
       {{"to", ArgType::String, "The id of the perch to send to.", true},
        {"message", ArgType::String, "The text of the message.", true},
        {"in_reply_to", ArgType::String,
         "The message_id of the message this one answers (32 lowercase hex digits, as the inbox "
         "shows it)."}},
       kSendSchema,
       false},
      {ToolId::Ring,
       "ring",
       "Send a message and wait for the answer",
       "Send a text message to a live perch and wait for its answer: the first message that "
       "perch sends back to your own perch naming this question's message id as the one it "
       "answers (or naming none). Status \"no_reply\" when none came in time (a later answer "
       "waits in your inbox), \"queued\" when the target is not live (then no answer is "
       "awaited). When this message itself answers one, set in_reply_to to that message's "
       "message_id.",
       {{"to", ArgType::String, "The id of the perch to ring.", true},
        {"message", ArgType::String, "The text of the message.", true},
        {"in_reply_to", ArgType::String,
         "The message_id of the message this one answers (32 lowercase hex digits, as the inbox "
         "shows it)."},
        {"timeout_seconds", ArgType::Number,
         "How long to wait for the answer, in seconds (default 60).", false, 0, kMaxWaitSeconds}},
       kRingSchema,
       false},
      {ToolId::Inbox,
       "inbox",
       "Read your messages",
       "Take the messages waiting for your own perch, oldest first; once returned they are "
       "gone from the inbox unless peek is true. With wait_seconds, waits up to that long for a "
       "first message when none is waiting. Each message has a message_id; to answer one, send "
       "with in_reply_to set to it.",
       {{"wait_seconds", ArgType::Number,
         "How long to wait for a first message, in seconds (default 0: do not wait).", false, 0,
         kMaxWaitSeconds},
        {"peek", ArgType::Boolean, "Show the messages but leave them waiting (default false)."}},
       kInboxSchema,
       false},
      {ToolId::List,
       "list",
       "List the perches",
       "List the perches (agent sessions) on this machine, online ones first, with each one's "
       "state and how many messages wait for it.",
       {},
       kListSchema,
       true},
      {ToolId::Whoami,
       "whoami",
       "Show your own perch",
       "Show the id of the perch this session speaks as, and whether it is live.",
       {},
       kWhoamiSchema,
       true},
  };
  return table;
}

Json input_schema(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Arg& arg : tool.args) {
    Json property = Json::object();
    property["type"] = arg.type == ArgType::String   ? "string"
                       : arg.type == ArgType::Number ? "number"
                                                     : "boolean";
    property["description"] = arg.description;
    if (arg.type == ArgType::Number) {
      property["minimum"] = arg.minimum;
      property["maximum"] = arg.maximum;
    }
    properties[arg.name] = std::move(property);
    if (arg.required) required.push_back(arg.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

const Json& tool_list() {
  static const Json list = [] {
    Json items = Json::array();
    for (const Tool& tool : tools()) {
      Json item = Json::object();
      item["name"] = tool.name;
      item["title"] = tool.title;
      item["description"] = tool.description;
      item["inputSchema"] = input_schema(tool);
      item["outputSchema"] = Json::parse(tool.output_schema);
      Json annotations = Json::object();
      annotations["readOnlyHint"] = tool.read_only;
      annotations["openWorldHint"] = false;
      item["annotations"] = std::move(annotations);
      items.push_back(std::move(item));
    }
    return items;
  }();
  return list;
}

// The arguments by the tool's schema; the error's text when they do not match it.
Result<ToolArgs, std::string> check_args(const Tool& tool, const Json& arguments) {
  ToolArgs args;
  if (!arguments.is_null() && !arguments.is_object()) {
    return unexpected(std::string("\"arguments\" must be an object"));
  }
  if (arguments.is_object()) {
    for (auto item = arguments.begin(); item != arguments.end(); ++item) {
      const std::string& name = item.key();
      const Json& value = item.value();
      const auto arg = std::find_if(tool.args.begin(), tool.args.end(),
                                    [&](const Arg& a) { return name == a.name; });
      if (arg == tool.args.end()) {
        return unexpected("the tool " + std::string(tool.name) + " takes no argument \"" + name +
                          "\"");
      }
      const bool right_type = arg->type == ArgType::String   ? value.is_string()
                              : arg->type == ArgType::Number ? value.is_number()
                                                             : value.is_boolean();
      if (!right_type) {
        const char* type = arg->type == ArgType::String   ? "a string"
                           : arg->type == ArgType::Number ? "a number"
                                                          : "true or false";
        return unexpected(std::string("\"") + arg->name + "\" must be " + type);
      }
      if (arg->type == ArgType::Number) {
        const double number = value.get<double>();
        if (!(number >= arg->minimum && number <= arg->maximum)) {
          return unexpected(std::string("\"") + arg->name + "\" must be from " +
                            json_text(Json(arg->minimum)) + " to " + json_text(Json(arg->maximum)));
        }
      }
      args.values.emplace(name, value);
    }
  }
  for (const Arg& arg : tool.args) {
    if (arg.required && !args.values.contains(arg.name)) {
      return unexpected(std::string("\"") + arg.name + "\" is required");
    }
  }
  return args;
}

std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

ToolAnswer run_send(const Server& server, const ToolArgs& args) {
  const std::string target = args.text("to");
  // As `kiv send` without --from: a server that speaks for no perch sends without a sender.
  const std::string from = speaking_for(server.options).value_or("");
  const std::string in_reply_to = args.text("in_reply_to");
  if (!in_reply_to.empty() && !is_message_id(in_reply_to)) {
    return plain(failure_result("\"in_reply_to\" must be a message_id: 32 lowercase hex digits."));
  }
  const auto sent = send_result(target, from, args.text("message"),
                                MessageRefs{.message_id = {}, .in_reply_to = in_reply_to});
  if (!sent) return plain(failure_result("The message was not delivered: " + sent.error()));
  const SendOutcome& outcome = *sent;
  const std::string json = to_json(outcome);
  switch (outcome.status) {
    case SendStatus::Sent:
      return plain(outcome_result(json, false, {"Sent to " + target + "."}));
    case SendStatus::Queued:
      return plain(outcome_result(json, false,
                                  {"Queued for " + target +
                                   " (not live right now): it gets the message when it reads its "
                                   "inbox."}));
    case SendStatus::NoPerch:
      return plain(outcome_result(json, true,
                                  {"No perch named " + target +
                                   "; nothing sent. The list tool shows the perches there are."}));
    case SendStatus::EmptyMessage:
      return plain(outcome_result(json, true, {"The message is empty; nothing sent."}));
  }
  return plain(failure_result("The message was not delivered."));
}

ToolAnswer run_ring(const Server& server, const ToolArgs& args, const WaitControl& control) {
  const auto from = speaking_for(server.options);
  if (!from) return plain(failure_result(kNoIdentity));
  const std::string target = args.text("to");
  if (!names_perch(*from)) {
    return plain(failure_result("This session's id \"" + *from + "\" cannot name a perch."));
  }
  if (*from == target) return plain(failure_result("A perch cannot ring itself."));
  const double timeout = args.number("timeout_seconds", 60);
  const std::string in_reply_to = args.text("in_reply_to");
  if (!in_reply_to.empty() && !is_message_id(in_reply_to)) {
    return plain(failure_result("\"in_reply_to\" must be a message_id: 32 lowercase hex digits."));
  }
  RingRequest request{.target = target,
                      .sender = *from,
                      .body = args.text("message"),
                      .in_reply_to = in_reply_to,
                      .timeout = seconds_to_ms(timeout),
                      .control = control};
  auto result = ring_result(request);
  if (!result) {
    return plain(failure_result("The ring of " + target + " failed: " + result.error().message));
  }
  auto run = std::make_shared<RingRun>(std::move(*result));
  const RingOutcome& outcome = run->outcome;
  std::vector<std::string> texts;
  if (run->made_perch) {
    texts.push_back("Made the perch " + *from + " so that the answer can reach it.");
  }
  bool is_error = false;
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
      texts.push_back(target + " answered: " + outcome.reply.value_or(""));
      break;
    case RingStatus::Queued:
      texts.push_back("Queued for " + target + " (not live right now); no answer awaited.");
      break;
    case RingStatus::NoPerch:
      texts.push_back("No perch named " + target +
                      "; nothing sent. The list tool shows the perches there are.");
      is_error = true;
      break;
    case RingStatus::EmptyMessage:
      texts.push_back("The message is empty; nothing sent.");
      is_error = true;
      break;
    case RingStatus::NoReply:
      texts.push_back("Sent to " + target + " as message " + run->question_id +
                      ", but no answer came within " + json_text(Json(timeout)) +
                      " s; a later answer waits in your inbox.");
      break;
  }
  Json answer = outcome_result(to_json(outcome), is_error, std::move(texts));
  // The answer leaves the spool only once it is out.
  const auto finish = [run] {
    if (auto finished = finish_ring(*run); !finished) {
      log_problem(finished.error() + "; the answer may be shown again");
    }
  };
  // A ring whose answer is never written (cancelled once the answer was taken, or the write
  // failed) ends its wait, so that the target's other messages are for every reader again, and
  // gives the answer back to the inbox.
  const auto drop = [run] {
    if (!run->wait) return;
    if (auto ended = end_answer_wait(run->perch, *run->wait); !ended) {
      log_problem("cannot end the wait: " + error_text(ended.error()));
    }
    if (!run->answer_row) return;
    if (auto released = release_claims(run->perch, {*run->answer_row}); !released) {
      log_problem("cannot give back the answer: " + error_text(released.error()) +
                  "; it waits again once the server ends");
    }
  };
  return {std::move(answer), {finish, drop}};
}

ToolAnswer run_inbox(const Server& server, const ToolArgs& args, const WaitControl& control) {
  const auto id = speaking_for(server.options);
  if (!id) return plain(failure_result(kNoIdentity));
  InboxRequest request{.id = *id,
                       .peek = args.flag("peek"),
                       .wait = seconds_to_ms(args.number("wait_seconds", 0)),
                       .control = control};
  auto result = inbox_result(request);
  if (!result) {
    if (result.error() == InboxFailure::NotAPerchId) {
      return plain(failure_result("This session's id \"" + *id + "\" cannot name a perch."));
    }
    return plain(failure_result("No perch named " + *id +
                                ": this session has not joined as that perch (kiv join " + *id +
                                ")."));
  }
  auto outcome = std::make_shared<InboxOutcome>(std::move(*result));
  std::vector<std::string> texts;
  for (const auto& problem : outcome->problems) texts.push_back(problem);
  if (outcome->failure) texts.push_back(*outcome->failure);
  if (outcome->messages.empty() && !outcome->failure) texts.push_back("No messages.");
  Json answer = outcome_result(to_json(*outcome), outcome->failure.has_value(), std::move(texts));
  // What was taken goes only once the messages are out; an answer that is never written (the
  // call was cancelled, or the write failed) gives it back to the next reader at once.
  return {std::move(answer),
          {[outcome] {
             if (auto finished = finish_inbox(*outcome); !finished) {
               log_problem(finished.error() + "; they may be shown again");
             }
           },
           [outcome] {
             if (auto released = release_inbox(*outcome); !released) {
               log_problem(released.error() + "; they wait again once the server ends");
             }
           }}};
}

ToolAnswer run_tool(const Server& server, ToolId id, const ToolArgs& args,
                    const WaitControl& control) {
  switch (id) {
    case ToolId::Send:
      return run_send(server, args);
    case ToolId::Ring:
      return run_ring(server, args, control);
    case ToolId::Inbox:
      return run_inbox(server, args, control);
    case ToolId::List:
      return plain(outcome_result(to_json(list_result(false, false, false)), false));
    case ToolId::Whoami: {
      const auto me = speaking_for(server.options);
      if (!me) return plain(failure_result(kNoIdentity));
      WhoamiOutcome outcome{.kiv_id = *me, .is_live = target_is_live(*me)};
      return plain(outcome_result(to_json(outcome), false));
    }
  }
  return plain(failure_result("no such tool"));
}

// Runs a tool, turning what it throws into an answer: a fatal error of the layer (no home, a
// directory that cannot be made) is the call's failure, not the server's.
std::variant<ToolAnswer, std::string> guarded_tool(const Server& server, ToolId id,
                                                   const ToolArgs& args,
                                                   const WaitControl& control = {}) {
  try {
    return run_tool(server, id, args, control);
  } catch (const FatalError& e) {
    return plain(failure_result(std::string("kiv failed: ") + e.what()));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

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

std::string answer_line(const Server& server, const RpcMessage& request, bool stateless,
                        Json result) {
  return result_line(request.id, stateless ? stateless_result(server, std::move(result)) : result);
}

bool batches_allowed(const Server& server) {
  return server.revision && (*server.revision == "2024-11-05" || *server.revision == "2025-03-26");
}

void start_waiting_call(Server& server, const RpcMessage& request, bool stateless, ToolId tool,
                        ToolArgs args, Json progress_token, const Reply& reply) {
  reap_workers(server);
  const std::string key = json_text(request.id);
  auto call = std::make_shared<Call>();
  call->id = request.id;
  call->progress_token = std::move(progress_token);
  {
    std::lock_guard lock(server.calls_mutex);
    if (server.calls.contains(key)) {
      deliver(server.out, reply,
              error_line(request.id, kInvalidRequest,
                         "Invalid Request: a call with this id is still in flight"));
      return;
    }
    if (server.calls.size() >= kMaxWaitingCalls) {
      deliver(server.out, reply,
              error_line(request.id, kInternalError,
                         "too many calls waiting at once (" + std::to_string(kMaxWaitingCalls) +
                             "); try again once one has ended"));
      return;
    }
    server.calls.emplace(key, call);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [&server, request, stateless, tool, args = std::move(args), call, key, reply, done] {
    WaitControl control;
    control.cancel = &call->cancel;
    const std::string waiting_for = tool == ToolId::Ring
                                        ? "waiting for the answer of " + args.text("to")
                                        : std::string("waiting for a message");
    control.on_progress = [&server, &call, &waiting_for] {
      report_progress(server, *call, waiting_for);
    };
    auto ran = guarded_tool(server, tool, args, control);
    {
      std::lock_guard lock(call->mutex);
      // A cancel that comes from here on finds the call over: the answer stands. One that came
      // before gets no answer, and what the call took waits again for every reader.
      const bool cancelled = call->cancelled;
      call->over = true;
      if (auto* answer = std::get_if<ToolAnswer>(&ran)) {
        deliver(server.out, reply,
                cancelled ? std::nullopt
                          : std::optional(answer_line(server, request, stateless, answer->result)),
                std::move(answer->after));
      } else {
        deliver(server.out, reply,
                cancelled ? std::nullopt
                          : std::optional(error_line(request.id, kInternalError,
                                                     std::get<std::string>(ran))));
      }
    }
    {
      std::lock_guard lock(server.calls_mutex);
      server.calls.erase(key);
    }
    *done = true;
  };
  try {
    server.workers.push_back(Worker{std::thread(std::move(body)), done});
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(server.calls_mutex);
      server.calls.erase(key);
    }
    deliver(server.out, reply,
            error_line(request.id, kInternalError,
                       std::string("cannot start the call's thread: ") + e.what()));
  }
}

void call_tool(Server& server, const RpcMessage& request, bool stateless, const Reply& reply) {
  const Json& params = request.params;
  if (!params.is_object()) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams, "Invalid params: tools/call takes an object"));
    return;
  }
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams, "Invalid params: \"name\" must be a string"));
    return;
  }
  const std::string tool_name = name->get<std::string>();
  const auto& table = tools();
  const auto tool =
      std::find_if(table.begin(), table.end(), [&](const Tool& t) { return tool_name == t.name; });
  if (tool == table.end()) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams, "Unknown tool: " + tool_name));
    return;
  }
  const auto arguments = params.find("arguments");
  auto args = check_args(*tool, arguments == params.end() ? Json() : *arguments);
  if (!args) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams, "Invalid params: " + args.error()));
    return;
  }
  const bool waits = tool->id == ToolId::Ring ||
                     (tool->id == ToolId::Inbox && args->number("wait_seconds", 0) > 0);
  if (waits) {
    Json token;
    const RequestMeta meta = request_meta(params);
    if (meta.meta) {
      const auto it = meta.meta->find("progressToken");
      if (it != meta.meta->end() && is_valid_id(*it)) token = *it;
    }
    start_waiting_call(server, request, stateless, tool->id, std::move(*args), std::move(token),
                       reply);
    return;
  }
  auto ran = guarded_tool(server, tool->id, *args);
  if (auto* answer = std::get_if<ToolAnswer>(&ran)) {
    deliver(server.out, reply, answer_line(server, request, stateless, std::move(answer->result)),
            std::move(answer->after));
  } else {
    deliver(server.out, reply, error_line(request.id, kInternalError, std::get<std::string>(ran)));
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
                      const Reply& reply) {
  const Json& version = (*meta.meta)[kVersionKey];
  if (!version.is_string()) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams,
                       std::string("Invalid params: _meta.") + kVersionKey + " must be a string"));
    return;
  }
  if (version != kStatelessRevision) {
    Json data = Json::object();
    data["supported"] = supported_revisions();
    data["requested"] = version;
    deliver(
        server.out, reply,
        error_line(request.id, kUnsupportedProtocolVersion, "Unsupported protocol version", data));
    return;
  }
  const auto capabilities = meta.meta->find(kCapabilitiesKey);
  if (capabilities == meta.meta->end() || !capabilities->is_object()) {
    deliver(server.out, reply,
            error_line(
                request.id, kInvalidParams,
                std::string("Invalid params: _meta.") + kCapabilitiesKey + " must be an object"));
    return;
  }
  if (request.method == "server/discover") {
    deliver(server.out, reply, result_line(request.id, discover_result(server)));
  } else if (request.method == "tools/list") {
    deliver(server.out, reply, answer_line(server, request, true, tools_list_result(true)));
  } else if (request.method == "tools/call") {
    call_tool(server, request, true, reply);
  } else {
    deliver(server.out, reply,
            error_line(request.id, kMethodNotFound, "Method not found: " + request.method));
  }
}

void handle_initialize(Server& server, const RpcMessage& request, const Reply& reply) {
  if (reply.batch) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidRequest,
                       "Invalid Request: initialize cannot be part of a batch"));
    return;
  }
  if (server.revision) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidRequest,
                       "Invalid Request: the server is initialized already"));
    return;
  }
  const Json& params = request.params;
  const auto asked = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || asked == params.end() || !asked->is_string()) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams,
                       "Invalid params: initialize needs \"protocolVersion\", a string"));
    return;
  }
  const auto known = std::find(kInitializeRevisions.begin(), kInitializeRevisions.end(),
                               asked->get<std::string>());
  server.revision =
      std::string(known != kInitializeRevisions.end() ? *known : kInitializeRevisions[0]);
  deliver(server.out, reply, result_line(request.id, initialize_result(server)));
}

void handle_request(Server& server, const RpcMessage& request, const Reply& reply) {
  const RequestMeta meta = request_meta(request.params);
  if (meta.stateless) {
    handle_stateless(server, request, meta, reply);
    return;
  }
  const std::string& method = request.method;
  if (method == "initialize") {
    handle_initialize(server, request, reply);
  } else if (method == "ping") {
    deliver(server.out, reply, result_line(request.id, Json::object()));
  } else if (method == "server/discover") {
    deliver(server.out, reply,
            error_line(request.id, kInvalidParams,
                       std::string("Invalid params: server/discover needs _meta.") + kVersionKey +
                           " (supported: " + revisions_text() + ")"));
  } else if (method != "tools/list" && method != "tools/call") {
    deliver(server.out, reply,
            error_line(request.id, kMethodNotFound, "Method not found: " + method));
  } else if (!server.revision) {
    deliver(server.out, reply,
            error_line(request.id, kInvalidRequest,
                       "Invalid Request: the server is not initialized; send initialize first "
                       "(supported: " +
                           revisions_text() + ")"));
  } else if (method == "tools/list") {
    deliver(server.out, reply, result_line(request.id, tools_list_result(false)));
  } else {
    call_tool(server, request, false, reply);
  }
}

void handle_notification(Server& server, const RpcMessage& note) {
  if (note.method != "notifications/cancelled" || !note.params.is_object()) return;
  const auto id = note.params.find("requestId");
  if (id == note.params.end() || !is_valid_id(*id)) return;
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(server.calls_mutex);
    const auto it = server.calls.find(json_text(*id));
    if (it == server.calls.end()) return;  // unknown or over: nothing to do
    call = it->second;
  }
  cancel_call(*call);
}

void handle_value(Server& server, Json value, const Reply& reply) {
  const RpcMessage message = classify_message(std::move(value));
  switch (message.kind) {
    case MessageKind::Invalid:
      deliver(server.out, reply,
              error_line(message.id, kInvalidRequest, "Invalid Request: " + message.problem));
      return;
    case MessageKind::Response:  // the server asks nothing, so it awaits no response
      deliver(server.out, reply, std::nullopt);
      return;
    case MessageKind::Notification:
      handle_notification(server, message);
      deliver(server.out, reply, std::nullopt);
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
  if (line.too_long) {
    (void)write_line(server.out,
                     error_line(nullptr, kInvalidRequest,
                                "Invalid Request: a line longer than " +
                                    std::to_string(kMaxMcpLine) + " bytes; it is dropped"));
    return;
  }
  if (blank(line.text)) return;
  ParsedLine parsed = parse_line(line.text);
  switch (parsed.shape) {
    case LineShape::NotJson:
      (void)write_line(server.out,
                       error_line(nullptr, kParseError, "Parse error: the line is not JSON text"));
      return;
    case LineShape::TooDeep:
      (void)write_line(server.out, error_line(nullptr, kInvalidRequest,
                                              "Invalid Request: JSON nested deeper than " +
                                                  std::to_string(kMaxJsonDepth) + " levels"));
      return;
    case LineShape::Single:
      handle_value(server, std::move(parsed.value), Reply{});
      return;
    case LineShape::Batch:
      break;
  }
  if (!batches_allowed(server)) {
    (void)write_line(
        server.out,
        error_line(nullptr, kInvalidRequest,
                   server.revision
                       ? "Invalid Request: revision " + *server.revision + " takes no batches"
                       : std::string("Invalid Request: no batches before initialize")));
    return;
  }
  if (parsed.value.empty()) {
    (void)write_line(server.out,
                     error_line(nullptr, kInvalidRequest, "Invalid Request: an empty batch"));
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->outstanding = parsed.value.size();
  for (auto& element : parsed.value) handle_value(server, std::move(element), Reply{batch});
}

// Ends the calls still in flight and waits for their threads.
void shut_down(Server& server) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(server.calls_mutex);
    for (auto& [key, call] : server.calls) calls.push_back(call);
  }
  for (auto& call : calls) cancel_call(*call);
  for (auto& worker : server.workers) worker.thread.join();
  server.workers.clear();
}

}  // namespace

int serve_mcp(const McpOptions& options, const McpStreams& streams) {
  Server server;
  server.options = options;
  server.out.streams = &streams;
  LineReader reader;
  reader.limit = kMaxMcpLine;
  const std::function<void(const Line&)> on_line = [&server](const Line& line) {
    try {
      handle_line(server, line);
    } catch (const std::bad_alloc&) {
      (void)write_line(server.out, error_line(nullptr, kInternalError,
                                              "Internal error: out of memory for this message"));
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
  shut_down(server);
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
