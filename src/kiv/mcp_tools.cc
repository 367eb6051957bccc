#include "kiv/mcp_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "common/fatal.h"
#include "common/home.h"
#include "common/hub_settings.h"
#include "common/message_id.h"
#include "common/outcomes.h"
#include "common/paths.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/standard_streams.h"
#include "kiv/inbox.h"
#include "kiv/list.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "kiv/who.h"
#include "kiv/whoami.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = JsonValue;

// ---- Who the server speaks for --------------------------------------------------------------

// Read afresh on each call: the host integration may write the session's line only after the
// host started the server. KIV comes last, as every session started from one shell inherits it.
std::optional<std::string> speaking_for(const fs::path& home,
                                        const std::optional<std::string>& given) {
  if (given) return given;
  const EnvVar session = read_env("CLAUDE_CODE_SESSION_ID");
  if (session.text && !session.text->empty()) {
    if (auto perch = session_perch(kivery_dir(home), *session.text)) return perch;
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

// With a hub, where the perches that joins of other machines hold are: the outcome's JSON keeps
// its fields, so a text before it says so. None when no perch has a machine (no hub, or none of
// its perches is held elsewhere), and the result is as on one machine.
template <typename Row>
std::vector<std::string> machine_texts(const std::vector<Row>& online,
                                       const std::vector<Row>& offline) {
  std::string text;
  for (const auto* rows : {&online, &offline}) {
    for (const Row& row : *rows) {
      if (!row.machine.empty()) text += "\n- " + row.id + " on " + row.machine;
    }
  }
  if (text.empty()) return {};
  return {"These perches are joined on other machines, reached through the hub:" + text};
}

// With a hub, the machine this session's perch is on; nothing without one (or with settings the
// hub refuses, which the tools that use the hub report).
std::vector<std::string> own_machine_texts() {
  const auto settings = hub_settings_from_environment();
  if (!settings || !*settings) return {};
  return {"This perch is on the machine " + machine_name() +
          "; perches on other machines are reached through the hub " + (*settings)->shown + "."};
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
constexpr const char* kWhoSchema =
    R"({"type":"object","$defs":{"perch":{"type":"object","properties":{"id":{"type":"string"},)"
    R"("activity":{"type":["string","null"],"enum":["busy","idle","ended",null]},)"
    R"("since":{"type":["string","null"]}},"required":["id","activity","since"]}},"properties":{)"
    R"("online":{"type":"array","items":{"$ref":"#/$defs/perch"}},)"
    R"("offline":{"type":"array","items":{"$ref":"#/$defs/perch"}}},)"
    R"("required":["online","offline"]})";
constexpr const char* kWhoamiSchema =
    R"({"type":"object","properties":{"kiv_id":{"type":"string"},"is_live":{"type":"boolean"}},)"
    R"("required":["kiv_id","is_live"]})";

constexpr double kMaxWaitSeconds = 86400.0 * 365;
// A ring's wait unless the call says otherwise: under the 60 s that many clients give a request
// before they give up on it, so that a ring left unanswered still ends as the ring's own outcome.
constexpr double kRingDefaultSeconds = 50;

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
       "answers (or naming none). Status \"no_reply\" when none came in time: an answer that "
       "comes later waits in your inbox (call inbox again, with wait_seconds under 60 to wait "
       "for it). Status \"queued\" when the target is not live (then no answer is awaited). "
       "When this message itself answers one, set in_reply_to to that message's message_id.",
       {{"to", ArgType::String, "The id of the perch to ring.", true},
        {"message", ArgType::String, "The text of the message.", true},
        {"in_reply_to", ArgType::String,
         "The message_id of the message this one answers (32 lowercase hex digits, as the inbox "
         "shows it)."},
        {"timeout_seconds", ArgType::Number,
         "How long to wait for the answer, in seconds (default 50; keep it under 60, which many "
         "clients wait for a tool at most).",
         false, 0, kMaxWaitSeconds}},
       kRingSchema,
       false},
      {ToolId::Inbox,
       "inbox",
       "Read your messages",
       "Take the messages waiting for your own perch, oldest first; once returned they are "
       "gone from the inbox unless peek is true. With wait_seconds, waits up to that long for a "
       "first message when none is waiting. Each message has a message_id; to answer one, send "
       "with in_reply_to set to it. An answer to a ring that came after the ring ended waits "
       "here: call inbox again (with wait_seconds under 60) to get it. One call returns at most "
       "about 256 KB of messages; when more wait, it says so: call inbox again for them.",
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
      {ToolId::Who,
       "who",
       "Show who is busy",
       "Show the perches that list shows, online ones first, with what each one's session does "
       "now: \"busy\" (working on a prompt), \"idle\" (waiting for one) or \"ended\", and "
       "since when (UTC); null when its session never said. A busy session sees a message after "
       "its next batch of tool calls or when it stops.",
       {},
       kWhoSchema,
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
      // Clients that give every argument send null for one the model left out: it is absent
      // (and so refused below when it is required).
      if (value.is_null()) continue;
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

ToolAnswer run_send(const fs::path& home, const std::optional<std::string>& given,
                    const ToolArgs& args) {
  const std::string target = args.text("to");
  // As `kiv send` without --from: a server that speaks for no perch sends without a sender.
  const std::string from = speaking_for(home, given).value_or("");
  const std::string in_reply_to = args.text("in_reply_to");
  if (!in_reply_to.empty() && !is_message_id(in_reply_to)) {
    return plain(failure_result("\"in_reply_to\" must be a message_id: 32 lowercase hex digits."));
  }
  const auto sent = send_result(home, {.target = target,
                                       .sender = from,
                                       .body = args.text("message"),
                                       .refs = {.message_id = {}, .in_reply_to = in_reply_to}});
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

ToolAnswer run_ring(const fs::path& home, const std::optional<std::string>& given,
                    const ToolArgs& args, const WaitControl& control) {
  const auto from = speaking_for(home, given);
  if (!from) return plain(failure_result(kNoIdentity));
  const std::string target = args.text("to");
  if (!names_perch(*from)) {
    return plain(failure_result("This session's id \"" + *from + "\" cannot name a perch."));
  }
  if (*from == target) return plain(failure_result("A perch cannot ring itself."));
  const double timeout = args.number("timeout_seconds", kRingDefaultSeconds);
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
  auto result = ring_result(home, request);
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
                      " s; a later answer waits in your inbox (call inbox again, with "
                      "wait_seconds under 60 to wait for it).");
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
    auto ended = run->spool ? end_answer_wait(*run->spool, *run->wait)
                            : end_answer_wait(run->perch, *run->wait);
    if (!ended) log_problem("cannot end the wait: " + error_text(ended.error()));
    if (!run->answer_row) return;
    auto released = run->spool ? release_claims(*run->spool, {*run->answer_row})
                               : release_claims(run->perch, {*run->answer_row});
    if (!released) {
      log_problem("cannot give back the answer: " + error_text(released.error()) +
                  "; it waits again once the server ends");
    }
  };
  return {std::move(answer), {finish, drop}};
}

// What one inbox call takes at most: an answer a model reads whole. What lies beyond waits for
// the next call, and the answer says so.
constexpr TakeBound kToolBatch{.messages = 256, .bytes = std::size_t{256} << 10};
constexpr const char* kMoreWait = "More messages wait: call inbox again to take them.";

ToolAnswer run_inbox(const fs::path& home, const std::optional<std::string>& given,
                     const ToolArgs& args, const WaitControl& control) {
  const auto id = speaking_for(home, given);
  if (!id) return plain(failure_result(kNoIdentity));
  InboxRequest request{.id = *id,
                       .peek = args.flag("peek"),
                       .wait = seconds_to_ms(args.number("wait_seconds", 0)),
                       .control = control,
                       .bound = kToolBatch};
  auto result = inbox_result(home, request);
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
  if (outcome->more) texts.push_back(kMoreWait);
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

ToolAnswer run_call(const fs::path& home, const std::optional<std::string>& given,
                    const ToolCall& call, const WaitControl& control) {
  const ToolArgs& args = call.args;
  switch (call.tool) {
    case ToolId::Send:
      return run_send(home, given, args);
    case ToolId::Ring:
      return run_ring(home, given, args, control);
    case ToolId::Inbox:
      return run_inbox(home, given, args, control);
    case ToolId::List: {
      const ListOutcome outcome = list_result(home, ListRequest{});
      return plain(
          outcome_result(to_json(outcome), false, machine_texts(outcome.online, outcome.offline)));
    }
    case ToolId::Who: {
      const WhoOutcome outcome = who_result(home);
      return plain(
          outcome_result(to_json(outcome), false, machine_texts(outcome.online, outcome.offline)));
    }
    case ToolId::Whoami: {
      const auto me = speaking_for(home, given);
      if (!me) return plain(failure_result(kNoIdentity));
      const WhoamiOutcome outcome = whoami_result(home, *me);
      return plain(outcome_result(to_json(outcome), false, own_machine_texts()));
    }
  }
  return plain(failure_result("no such tool"));
}

}  // namespace

std::string ToolArgs::text(const char* name) const {
  const auto it = values.find(name);
  return it == values.end() ? std::string() : it->second.get<std::string>();
}

double ToolArgs::number(const char* name, double fallback) const {
  const auto it = values.find(name);
  return it == values.end() ? fallback : it->second.get<double>();
}

bool ToolArgs::flag(const char* name) const {
  const auto it = values.find(name);
  return it != values.end() && it->second.get<bool>();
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

Result<ToolCall, CallRefusal> read_tool_call(const JsonValue& params) {
  if (!params.is_object()) {
    return unexpected(CallRefusal{.message = "Invalid params: tools/call takes an object"});
  }
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return unexpected(CallRefusal{.message = "Invalid params: \"name\" must be a string"});
  }
  const std::string tool_name = name->get<std::string>();
  const auto& table = tools();
  const auto tool =
      std::find_if(table.begin(), table.end(), [&](const Tool& t) { return tool_name == t.name; });
  if (tool == table.end()) return unexpected(CallRefusal{.message = "Unknown tool: " + tool_name});
  const auto arguments = params.find("arguments");
  auto args = check_args(*tool, arguments == params.end() ? Json() : *arguments);
  if (!args) return unexpected(CallRefusal{.message = args.error(), .bad_arguments = true});
  return ToolCall{.tool = tool->id, .args = std::move(*args)};
}

Json refused_arguments_result(const CallRefusal& refusal) {
  return failure_result("The arguments do not fit the tool's input schema: " + refusal.message +
                        ". Nothing was done.");
}

bool tool_call_waits(const ToolCall& call) {
  return call.tool == ToolId::Ring ||
         (call.tool == ToolId::Inbox && call.args.number("wait_seconds", 0) > 0);
}

std::string waiting_for(const ToolCall& call) {
  return call.tool == ToolId::Ring ? "waiting for the answer of " + call.args.text("to")
                                   : std::string("waiting for a message");
}

// Runs a tool, turning what it throws into an answer: a fatal error of the layer (no home, a
// directory that cannot be made) is the call's failure, not the server's.
std::variant<ToolAnswer, std::string> run_tool(const std::optional<std::string>& id,
                                               const ToolCall& call, const WaitControl& control) {
  try {
    // Found once for the call: the identity and the operation look in the same home.
    return run_call(qor_home(), id, call, control);
  } catch (const FatalError& e) {
    return plain(failure_result(std::string("kiv failed: ") + e.what()));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void log_problem(std::string_view text) {
  (void)write_standard_stream(StandardStream::Error, "kiv mcp: " + std::string(text) + '\n');
}

}  // namespace kiv
