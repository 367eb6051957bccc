#pragma once
// The mcp command: kiv's tools (send, ring, inbox, list, whoami) for an agent, served by the
// Model Context Protocol over standard input and output, the way agent hosts start their tool
// servers: one JSON-RPC message per line each way, diagnostics on standard error only.
//
// Both eras of the protocol are served: a client that opens with `initialize` (revisions
// 2024-11-05 to 2025-11-25) gets the revision it asks for, or the newest of those; a request that
// carries its revision in `_meta` (2026-07-28, which has no `initialize`) is served on its own,
// and `server/discover` tells such a client what the server offers.
//
// A call that waits (ring, inbox with wait_seconds) runs on a thread of its own while input
// keeps being read: several may be in flight, `notifications/cancelled` ends one without an
// answer, and one given a progressToken reports progress while it waits. Messages are taken as
// `kiv inbox` takes them: claimed, written out, and only then removed, so that a server killed
// in between loses none.
//
// Whom the server speaks for is resolved on each call: --id, else the perch that the session
// cache names for the host's session (CLAUDE_CODE_SESSION_ID), else $KIV.
//
// This module is the serve loop: it reads the lines, negotiates the revision and dispatches each
// request. The tools (their schemas, argument checks and results) are mcp_tools.h's, the calls
// that wait mcp_waits.h's, and the answers, one line each or one line per batch, json_rpc.h's.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/standard_streams.h"

namespace kiv {

struct McpOptions {
  std::optional<std::string> id;  // the perch the server speaks for; must name a perch
  std::string version;            // kiv's version, as the server tells its clients
};

// The longest line read, its line feed not counted: room for a message of the largest size a
// perch takes (16 MiB) with every character written as a six-byte \uXXXX escape, and the rest
// of the request around it. A longer line is answered with an error and dropped as it comes,
// never held whole.
inline constexpr std::size_t kMaxMcpLine = 100u * 1024 * 1024;

// Where the server reads and writes: `read` as read_standard_input does (0 at the end), `write`
// as write_standard_stream does, called with whole lines, one at a time.
struct McpStreams {
  std::function<Result<std::size_t, std::string>(char* buffer, std::size_t size)> read;
  std::function<StreamWrite(std::string_view bytes)> write;
};

// Serves until the input ends or the output is gone for good: then cancels the calls still in
// flight, waits for their threads, and returns 0; 1 when the input could not be read.
int serve_mcp(const McpOptions& options, const McpStreams& streams);

// serve_mcp over standard input and output; a broken output pipe ends the server instead of the
// process.
int run_mcp(const McpOptions& options);

}  // namespace kiv
