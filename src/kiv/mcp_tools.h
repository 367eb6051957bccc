#pragma once
// The MCP server's tools (send, ring, inbox, list, whoami): the table a client is shown, with each
// tool's input and output schema, the check of a call's arguments against it, and a call's run
// from its arguments to the tool result a model reads. A result carries the command's outcome as
// its structuredContent and as its last text block, after texts that explain it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_rpc.h"
#include "common/perch_wait.h"
#include "common/result.h"

namespace kiv {

enum class ToolId { Send, Ring, Inbox, List, Who, Whoami };

// A call's arguments, checked by its tool's schema: each value has the type the schema gives its
// name, so the readers below never meet another.
struct ToolArgs {
  std::map<std::string, JsonValue> values;
  std::string text(const char* name) const;                // "" when absent
  double number(const char* name, double fallback) const;  // `fallback` when absent
  bool flag(const char* name) const;                       // false when absent
};

struct ToolCall {
  ToolId tool = ToolId::List;
  ToolArgs args;
};

// The tools as tools/list gives them: name, title, description, inputSchema, outputSchema and
// annotations. Made once; safe from any thread.
const JsonValue& tool_list();

// Why a tools/call was refused: the message, and whether the call named a tool but its arguments
// do not fit that tool's input schema (which the newer revisions answer as a tool error, the
// older ones as Invalid params, like every other refusal).
struct CallRefusal {
  std::string message;
  bool bad_arguments = false;
};

// Reads the params of a tools/call (an object naming the tool, with its arguments): the call, or
// why it is refused. A null argument that is not required counts as absent.
Result<ToolCall, CallRefusal> read_tool_call(const JsonValue& params);

// The tool result (isError) that refuses arguments which do not fit the tool's input schema.
JsonValue refused_arguments_result(const CallRefusal& refusal);

// Whether the call may wait (a ring, an inbox with a wait) and so runs on a thread of its own,
// and what it waits for, in the words of its progress notifications.
bool tool_call_waits(const ToolCall& call);
std::string waiting_for(const ToolCall& call);

// A tool's answer: its CallToolResult, and what becomes of what the call took (messages taken,
// an answer claimed): removed once the answer is out, else given back.
struct ToolAnswer {
  JsonValue result;
  Settle after;
};

// Runs the call for the perch the server speaks for: `id` (the server's --id) when given, else
// the perch the session cache names for the host's session (CLAUDE_CODE_SESSION_ID), else $KIV,
// read afresh on each call, in the home found once for the call (qor_home), in which the
// operation runs too. A failure the model can act on (no perch, a fatal error of the layer
// such as a home that cannot be made) is a result with isError; the text of an internal error
// when the run failed otherwise. `control` steers a waiting call's wait; callable from any thread.
std::variant<ToolAnswer, std::string> run_tool(const std::optional<std::string>& id,
                                               const ToolCall& call,
                                               const WaitControl& control = {});

// Writes a problem of the server's own, which no answer carries (what a call took could not be
// removed or given back), to standard error.
void log_problem(std::string_view text);

}  // namespace kiv
