#include "kiv/mcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/json_rpc.h"
#include "common/outcomes.h"
#include "common/spool.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = JsonValue;
using namespace std::chrono_literals;

// The server's standard input: bytes the test writes, read as they come; holds at most a few
// MiB, so that a test can stream a line of any length through it.
class InputPipe {
 public:
  void write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return data_.size() < kHeld; });
    data_.append(bytes);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  Result<std::size_t, std::string> read(char* buffer, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !data_.empty() || closed_; });
    const std::size_t n = std::min(size, data_.size());
    data_.copy(buffer, n);
    data_.erase(0, n);
    changed_.notify_all();
    return n;
  }

 private:
  static constexpr std::size_t kHeld = 4u << 20;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool closed_ = false;
};

// The server's standard output: the lines it wrote, each checked to be one line.
class OutputLines {
 public:
  StreamWrite write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (gone_) return StreamWrite::Gone;
    if (fail_next_) {
      fail_next_ = false;
      return StreamWrite::Failed;
    }
    EXPECT_TRUE(bytes.ends_with('\n'));
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "a line with a line feed inside";
    lines_.emplace_back(bytes.substr(0, bytes.size() - 1));
    changed_.notify_all();
    return StreamWrite::Written;
  }
  void go_away() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  // The next line is lost, as on a stream that takes no writes.
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  // The first line after `from` for which `match` holds, waiting up to `limit`.
  template <typename F>
  std::optional<Json> find(F match, std::size_t from = 0, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // Each line is looked at once, however often the lines change meanwhile.
    std::size_t next = from;
    changed_.wait_for(lock, limit, [&] {
      for (; next < lines_.size(); ++next) {
        Json value = Json::parse(lines_[next]);
        if (match(value)) {
          found = std::move(value);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool gone_ = false;
  bool fail_next_ = false;
};

class McpTest : public testing::HomeTest {
 protected:
  McpTest()
      : session_cache_("CLAUDE_CODE_SESSION_ID", std::nullopt), kiv_env_("KIV", std::nullopt) {}
  ~McpTest() override { stop(); }

  void start(McpOptions options = {}) {
    options.version = "9.9.9";
    streams_.read = [this](char* b, std::size_t n) { return in_.read(b, n); };
    streams_.write = [this](std::string_view bytes) { return out_.write(bytes); };
    server_ = std::thread([this, options] { code_ = serve_mcp(options, streams_); });
  }
  int stop() {
    in_.close();
    if (server_.joinable()) server_.join();
    return code_;
  }
  void line(std::string_view text) {
    in_.write(text);
    in_.write("\n");
  }
  // Sends a request and waits for its answer.
  Json request(const Json& id, const std::string& method, const Json& params = nullptr) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    const std::size_t from = out_.count();
    line(json_text(message));
    auto answer = out_.find([&](const Json& v) { return v.contains("id") && v["id"] == id; }, from);
    EXPECT_TRUE(answer) << "no answer to " << json_text(message);
    return answer.value_or(Json());
  }
  Json initialize(const std::string& revision = "2025-06-18") {
    Json answer = request(0, "initialize",
                          {{"protocolVersion", revision},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return answer;
  }
  Json call(const Json& id, const std::string& tool, const Json& arguments = nullptr,
            const Json& meta = nullptr) {
    Json params = {{"name", tool}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    if (!meta.is_null()) params["_meta"] = meta;
    return request(id, "tools/call", params);
  }
  // The error answer to one line, which has no id it can be matched by.
  Json error_for(std::string_view text) {
    const std::size_t from = out_.count();
    line(text);
    auto answer = out_.find([](const Json& v) { return v.contains("error"); }, from);
    EXPECT_TRUE(answer) << text;
    return answer.value_or(Json());
  }
  fs::path make_perch(const std::string& id) {
    const fs::path perch = kivery_dir() / id;
    fs::create_directories(perch / "inbox");
    return perch;
  }

  testing::ScopedEnv session_cache_;
  testing::ScopedEnv kiv_env_;
  InputPipe in_;
  OutputLines out_;
  McpStreams streams_;
  std::thread server_;
  int code_ = -1;
};

int error_code(const Json& answer) {
  return answer.contains("error") ? answer["error"]["code"].get<int>() : 0;
}

TEST_F(McpTest, InitializeNegotiatesTheRevisionAndGatesTheOtherRequests) {
  start();
  // Before initialize: ping is answered, the tools are not, an unknown method is unknown.
  EXPECT_EQ(request(1, "ping"), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(error_code(request(2, "tools/list")), kInvalidRequest);
  EXPECT_EQ(error_code(request(3, "resources/list")), kMethodNotFound);
  EXPECT_EQ(error_code(request(4, "initialize", {{"capabilities", Json::object()}})),
            kInvalidParams);

  const Json answer = initialize("1999-01-01");
  const Json& result = answer["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");  // the newest, for a revision unknown
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"kiv","version":"9.9.9"})"));
  EXPECT_FALSE(result["instructions"].get<std::string>().empty());

  EXPECT_EQ(error_code(request(5, "initialize", {{"protocolVersion", "2025-06-18"}})),
            kInvalidRequest);
  const Json tools = request(6, "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"send", "ring", "inbox", "list", "who", "whoami"}));
  EXPECT_EQ(stop(), 0);
  // Nothing but answers was written: the notification got none.
  EXPECT_EQ(out_.lines().size(), 7u);
}

TEST_F(McpTest, EveryKnownRevisionIsAnsweredWithItself) {
  for (const char* revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    InputPipe in;
    OutputLines out;
    McpStreams streams{.read = [&](char* b, std::size_t n) { return in.read(b, n); },
                       .write = [&](std::string_view bytes) { return out.write(bytes); }};
    in.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
             std::string(revision) + "\"}}\n");
    in.close();
    EXPECT_EQ(serve_mcp({}, streams), 0);
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(Json::parse(out.lines()[0])["result"]["protocolVersion"], revision);
  }
}

TEST_F(McpTest, HostileLinesAreAnsweredOrRefusedAndTheServerGoesOn) {
  start();
  initialize();
  struct Case {
    std::string line;
    int code;
  };
  const Case cases[] = {
      {"not json", kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", kParseError},
      {std::string(1000, '[') + std::string(1000, ']'), kInvalidRequest},
      {"[1,2]", kInvalidRequest},  // a batch: 2025-06-18 takes none
      {"[]", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalidRequest},
      {R"("just a string")", kInvalidRequest},
  };
  for (const Case& c : cases) {
    const Json answer = error_for(c.line);
    EXPECT_EQ(error_code(answer), c.code) << c.line.substr(0, 60);
    EXPECT_TRUE(answer["id"].is_null()) << c.line.substr(0, 60);
  }
  // Ids of the kinds that may be answered come back as they were sent.
  for (const char* id : {"0", "-1", "18446744073709551615", "\"\"", "\"x\\ny\""}) {
    const Json sent = Json::parse(id);
    EXPECT_EQ(request(sent, "ping")["id"], sent) << id;
  }
  // A flood of requests in one write: each gets its answer, in order.
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
             R"(,"method":"ping"})"
             "\n";
  }
  const std::size_t from = out_.count();
  in_.write(flood);
  ASSERT_TRUE(out_.find([](const Json& v) { return v["id"] == 2999; }, from));
  const auto lines = out_.lines();
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(Json::parse(lines[from + i])["id"], 1000 + i);
  }
  EXPECT_EQ(request(7, "ping")["result"], Json::object());
}

TEST_F(McpTest, ALineOverTheLimitIsRefusedWithoutBeingHeldAndTheNextIsRead) {
  start();
  initialize();
  const std::size_t from = out_.count();
  const std::string piece(1u << 20, 'x');
  for (std::size_t sent = 0; sent <= kMaxMcpLine; sent += piece.size()) in_.write(piece);
  in_.write("\n");
  const auto refused = out_.find([](const Json& v) { return v.contains("error"); }, from);
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_code(*refused), kInvalidRequest);
  EXPECT_EQ(request(1, "ping")["result"], Json::object());
}

TEST_F(McpTest, BatchesAreAnsweredUnderTheRevisionsThatHaveThem) {
  start();
  EXPECT_EQ(error_code(error_for(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")),
            kInvalidRequest);  // before initialize
  initialize("2025-03-26");
  const std::size_t from = out_.count();
  line(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
       R"({"jsonrpc":"2.0","id":2,"method":"nope"},7,)"
       R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"x"}}])");
  const auto answer = out_.find([](const Json& v) { return v.is_array(); }, from);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 4u);  // the notification gets none
  EXPECT_EQ((*answer)[0]["result"], Json::object());
  EXPECT_EQ(error_code((*answer)[1]), kMethodNotFound);
  EXPECT_EQ(error_code((*answer)[2]), kInvalidRequest);
  EXPECT_EQ(error_code((*answer)[3]), kInvalidRequest);
  // A batch of notifications alone is answered by nothing.
  const std::size_t before = out_.count();
  line(R"([{"jsonrpc":"2.0","method":"notifications/x"}])");
  EXPECT_EQ(request(4, "ping")["result"], Json::object());
  EXPECT_EQ(out_.count(), before + 1);
}

TEST_F(McpTest, ToolResultsCarryTheOutcomeAsStructuredContentAndText) {
  testing::write_file(make_perch("target") / "info.json",
                      testing::info_json(std::to_string(testing::dead_pid()), "listener"));
  start({.id = "me", .version = {}});
  initialize();
  const Json sent = call(1, "send", {{"to", "target"}, {"message", "hello"}})["result"];
  const std::string outcome = R"({"target":"target","status":"queued","queued":true})";
  EXPECT_EQ(sent["structuredContent"], Json::parse(outcome));
  EXPECT_EQ(sent["content"].back(),
            Json::parse(R"({"type":"text","text":)" + json_text(Json(outcome)) + "}"));
  EXPECT_EQ(sent["isError"], false);
  const auto waiting = messages_after(kivery_dir() / "target", 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].from_id, "me");
  EXPECT_EQ((*waiting)[0].body, "hello");

  // kiv-level failures are results a model can act on.
  const Json nobody = call(2, "send", {{"to", "nobody"}, {"message", "x"}})["result"];
  EXPECT_EQ(nobody["isError"], true);
  EXPECT_EQ(nobody["structuredContent"]["status"], "no_perch");
  const Json empty = call(3, "send", {{"to", "target"}, {"message", " \n"}})["result"];
  EXPECT_EQ(empty["isError"], true);
  EXPECT_EQ(empty["structuredContent"]["status"], "empty_message");
  const Json nul = call(4, "send", {{"to", "target"}, {"message", std::string("a\0b", 3)}});
  EXPECT_EQ(nul["result"]["isError"], true);
  EXPECT_FALSE(nul["result"].contains("structuredContent"));

  const Json listed = call(5, "list")["result"];
  EXPECT_EQ(listed.at("structuredContent"), Json::parse(to_json(list_result(false, false, false))));
  EXPECT_EQ(listed.at("structuredContent").at("offline").at(0).at("pending"), 1);
  EXPECT_EQ(call(6, "whoami")["result"]["structuredContent"],
            Json::parse(R"({"kiv_id":"me","is_live":false})"));
  testing::write_file(kivery_dir() / "target" / ".activity", "busy 2026-05-01T12:00:00.123Z\n");
  EXPECT_EQ(call(7, "who")["result"]["structuredContent"],
            Json::parse(R"({"online":[],"offline":[{"id":"target","activity":"busy",)"
                        R"("since":"2026-05-01T12:00:00.123Z"}]})"));
}

// Calls that are refused: one that names no tool kiv has, and ones whose arguments do not fit
// the tool's input schema.
struct RefusedCall {
  const char* tool;
  const char* arguments;  // JSON, or null for none
  bool bad_arguments;     // else no such tool
};
const RefusedCall kRefusedCalls[] = {
    {"nope", nullptr, false},
    {"send", nullptr, true},
    {"send", R"({"to":"target"})", true},
    {"send", R"({"to":null,"message":"m"})", true},
    {"send", R"({"to":1,"message":"m"})", true},
    {"send", R"({"to":"target","message":"m","from":"x"})", true},
    {"send", R"({"to":"target","message":"m","from":null})", true},
    {"send", R"([1])", true},
    {"ring", R"({"to":"target","message":"m","timeout_seconds":-1})", true},
    {"ring", R"({"to":"target","message":"m","timeout_seconds":"5"})", true},
    {"inbox", R"({"wait_seconds":1e300})", true},
    {"inbox", R"({"peek":"yes"})", true},
    {"list", R"({"online":true})", true},
};

TEST_F(McpTest, BadArgumentsAndUnknownToolsAreInvalidParams) {
  make_perch("target");
  start({.id = "me", .version = {}});
  initialize();
  int id = 10;
  for (const RefusedCall& c : kRefusedCalls) {
    const Json answer = call(++id, c.tool, c.arguments ? Json::parse(c.arguments) : Json());
    EXPECT_EQ(error_code(answer), kInvalidParams)
        << c.tool << " " << (c.arguments ? c.arguments : "");
  }
  EXPECT_EQ(error_code(request(1, "tools/call", {{"arguments", Json::object()}})), kInvalidParams);
  // Nothing was sent by any of them.
  EXPECT_EQ(*pending_count("target", kivery_dir()), 0u);
}

// From revision 2025-11-25 on (and so in the stateless one), arguments that do not fit the schema
// are a tool error, which the model reads and can mend; a call of no tool stays Invalid params.
TEST_F(McpTest, FromRevision20251125BadArgumentsAreAToolError) {
  make_perch("target");
  start({.id = "me", .version = {}});
  initialize("2025-11-25");
  const Json stateless = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                          {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  int id = 10;
  for (const Json& meta : {Json(), stateless}) {
    for (const RefusedCall& c : kRefusedCalls) {
      SCOPED_TRACE(std::string(c.tool) + " " + (c.arguments ? c.arguments : "") +
                   (meta.is_null() ? "" : " (stateless)"));
      const Json answer = call(++id, c.tool, c.arguments ? Json::parse(c.arguments) : Json(), meta);
      if (!c.bad_arguments) {
        EXPECT_EQ(error_code(answer), kInvalidParams);
        continue;
      }
      ASSERT_TRUE(answer.contains("result")) << answer;
      const Json& result = answer["result"];
      EXPECT_EQ(result["isError"], true);
      EXPECT_FALSE(result.contains("structuredContent"));
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find("input schema"),
                std::string::npos)
          << result;
      if (!meta.is_null()) {
        EXPECT_EQ(result["resultType"], "complete");
      }
    }
  }
  EXPECT_EQ(error_code(request(1, "tools/call", {{"arguments", Json::object()}})), kInvalidParams);
  EXPECT_EQ(*pending_count("target", kivery_dir()), 0u);
}

// Clients that give every argument send null for those the model left out: absent, under every
// revision.
TEST_F(McpTest, NullForAnArgumentThatIsNotRequiredIsAbsent) {
  make_perch("target");
  make_perch("me");
  start({.id = "me", .version = {}});
  initialize("2025-06-18");
  const Json sent = call(1, "send", {{"to", "target"}, {"message", "m"}, {"in_reply_to", nullptr}});
  EXPECT_EQ(sent["result"]["structuredContent"]["status"], "queued") << sent;
  const Json rung = call(
      2, "ring",
      {{"to", "target"}, {"message", "q"}, {"timeout_seconds", nullptr}, {"in_reply_to", nullptr}});
  EXPECT_EQ(rung["result"]["structuredContent"]["status"], "queued") << rung;
  EXPECT_EQ(*pending_count("target", kivery_dir()), 2u);
  const Json taken = call(3, "inbox", {{"wait_seconds", nullptr}, {"peek", nullptr}});
  EXPECT_EQ(taken["result"]["isError"], false) << taken;
  EXPECT_EQ(taken["result"]["structuredContent"]["messages"], Json::array());
}

// tools/list gives every tool at once, with no nextCursor: a cursor is one it never gave.
TEST_F(McpTest, ToolsListRefusesACursorItNeverGave) {
  start();
  initialize();
  const Json stateless = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                          {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  for (const Json& cursor : {Json("abc"), Json(""), Json(1)}) {
    SCOPED_TRACE(json_text(cursor));
    EXPECT_EQ(error_code(request(1, "tools/list", {{"cursor", cursor}})), kInvalidParams);
    EXPECT_EQ(error_code(request(2, "tools/list", {{"cursor", cursor}, {"_meta", stateless}})),
              kInvalidParams);
  }
  const Json listed = request(3, "tools/list", {{"cursor", nullptr}});
  EXPECT_EQ(listed["result"]["tools"].size(), 6u) << listed;
  EXPECT_FALSE(listed["result"].contains("nextCursor"));
}

TEST_F(McpTest, TheServerSpeaksForItsIdElseTheSessionsPerchElseKiv) {
  struct Case {
    std::optional<std::string> id_option;
    std::optional<std::string> session;
    std::optional<std::string> kiv;
    const char* expected;  // null: none, an error result
  };
  testing::write_file(kivery_dir() / ".session-cache", "s1\tfrom-cache\ns2\t\n");
  const Case cases[] = {
      {"opt", "s1", "env", "opt"},
      {std::nullopt, "s1", "env", "from-cache"},
      {std::nullopt, "s2", "env", "env"},     // a line with no perch
      {std::nullopt, "other", "env", "env"},  // no line for the session
      {std::nullopt, std::nullopt, "env", "env"},
      {std::nullopt, "other", std::nullopt, nullptr},
      {std::nullopt, std::nullopt, "", nullptr},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv session("CLAUDE_CODE_SESSION_ID", c.session);
    testing::ScopedEnv kiv("KIV", c.kiv);
    InputPipe in;
    OutputLines out;
    McpStreams streams{.read = [&](char* b, std::size_t n) { return in.read(b, n); },
                       .write = [&](std::string_view bytes) { return out.write(bytes); }};
    in.write(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"inbox"}})"
        "\n");
    in.close();
    ASSERT_EQ(serve_mcp({.id = c.id_option, .version = {}}, streams), 0);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 3u);
    const Json whoami = Json::parse(lines[1])["result"];
    const Json inbox = Json::parse(lines[2])["result"];
    if (c.expected) {
      EXPECT_EQ(whoami["structuredContent"]["kiv_id"], c.expected);
    } else {
      EXPECT_EQ(whoami["isError"], true);
      EXPECT_NE(whoami["content"][0]["text"].get<std::string>().find("--id"), std::string::npos);
      EXPECT_EQ(inbox["isError"], true);
      EXPECT_NE(inbox["content"][0]["text"].get<std::string>().find("KIV"), std::string::npos);
    }
  }
}

TEST_F(McpTest, InboxTakesTheMessagesOnlyOnceTheyAreWrittenOut) {
  make_perch("me");
  ASSERT_TRUE(enqueue_message("me", "a", "first", kivery_dir()));
  ASSERT_TRUE(enqueue_message("me", "b", "second", kivery_dir()));
  start({.id = "me", .version = {}});
  initialize();
  const Json peeked = call(1, "inbox", {{"peek", true}})["result"]["structuredContent"];
  EXPECT_EQ(peeked["messages"].size(), 2u);
  EXPECT_EQ(*pending_count("me", kivery_dir()), 2u);
  const Json taken = call(2, "inbox")["result"]["structuredContent"];
  ASSERT_EQ(taken["messages"].size(), 2u);
  EXPECT_EQ(taken["messages"][0]["body"], "first");
  EXPECT_EQ(taken["messages"][1]["from"], "b");
  // Removed once the answer is out, a moment after the client can read it.
  EXPECT_TRUE(testing::eventually([&] { return *pending_count("me", kivery_dir()) == 0; }));
  EXPECT_EQ(call(3, "inbox")["result"]["structuredContent"]["messages"].size(), 0u);

  // An answer whose line is lost gives its messages back at once: the server, which goes on,
  // takes them again with its next call.
  ASSERT_TRUE(enqueue_message("me", "c", "lost once", kivery_dir()));
  out_.fail_next();
  line(R"({"jsonrpc":"2.0","id":"lost","method":"tools/call","params":{"name":"inbox"}})");
  const Json again = call(5, "inbox")["result"]["structuredContent"];
  ASSERT_EQ(again["messages"].size(), 1u);
  EXPECT_EQ(again["messages"][0]["body"], "lost once");
  EXPECT_TRUE(testing::eventually([&] { return *pending_count("me", kivery_dir()) == 0; }));

  // An answer that cannot be written leaves its messages in the spool.
  ASSERT_TRUE(enqueue_message("me", "c", "third", kivery_dir()));
  out_.go_away();
  line(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"inbox"}})");
  EXPECT_EQ(stop(), 0);  // ends by itself once its output is gone
  EXPECT_EQ(*pending_count("me", kivery_dir()), 1u);
}

// One call takes at most a bounded answer and says that more wait; the next call takes them,
// in order, with nothing twice and nothing lost. Bounded by count (many short messages) and by
// size (a few long ones).
TEST_F(McpTest, AnInboxCallTakesABoundedShareAndSaysThatMoreWait) {
  make_perch("me");
  const struct {
    int count;
    std::size_t length;
  } backlogs[] = {{600, 10}, {40, 20000}};
  int call_id = 0;
  start({.id = "me", .version = {}});
  initialize();
  for (const auto& backlog : backlogs) {
    SCOPED_TRACE(backlog.length);
    std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ";
    for (int i = 0; i < backlog.count; ++i) {
      std::string body = std::to_string(i);
      body.resize(backlog.length, '.');
      insert += (i > 0 ? ", ('a', '" : "('a', '") + body + "', 0)";
    }
    ASSERT_TRUE(open_spool("me", kivery_dir()));
    testing::sql_exec(kivery_dir() / "me" / "spool.db", insert.c_str());
    std::vector<std::string> taken;
    std::size_t calls = 0;
    for (bool more = true; more; ++calls) {
      ASSERT_LT(calls, 10u);
      const Json result = call(++call_id, "inbox")["result"];
      std::size_t bytes = 0;
      for (const Json& m : result["structuredContent"]["messages"]) {
        taken.push_back(m["body"].get<std::string>());
        bytes += taken.back().size();
      }
      EXPECT_LE(bytes, std::size_t{256} << 10);
      EXPECT_LE(result["structuredContent"]["messages"].size(), 256u);
      more = result["content"][0]["text"] == "More messages wait: call inbox again to take them.";
      // Each answer's messages leave once it is out, before the next call takes more.
      const std::size_t left = static_cast<std::size_t>(backlog.count) - taken.size();
      EXPECT_TRUE(testing::eventually([&] { return *pending_count("me", kivery_dir()) == left; }));
    }
    EXPECT_GT(calls, 1u);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(backlog.count));
    for (int i = 0; i < backlog.count; ++i) {
      EXPECT_EQ(taken[i].substr(0, taken[i].find('.')), std::to_string(i));
    }
  }
}

TEST_F(McpTest, AWaitingCallLeavesTheServerFreeAndIsAnsweredWhenAMessageComes) {
  make_perch("me");
  make_perch("other");
  start({.id = "me", .version = {}});
  initialize();
  const std::size_t from = out_.count();
  line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"inbox",)"
       R"("arguments":{"wait_seconds":30}}})");
  // Served while the wait runs: other requests, and another tool's call.
  EXPECT_EQ(request(1, "ping")["result"], Json::object());
  EXPECT_EQ(call(2, "send", {{"to", "me"}, {"message", "wake up"}})["result"]["isError"], false);
  const auto answer = out_.find([](const Json& v) { return v["id"] == "w"; }, from);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["structuredContent"]["messages"][0]["body"], "wake up");
  EXPECT_TRUE(testing::eventually([&] { return *pending_count("me", kivery_dir()) == 0; }));
}

TEST_F(McpTest, ARingIsAnsweredAndItsAnswerLeavesOnlyOnceWrittenOut) {
  const std::string kiv = std::string(KIV_BINARY_DIR) + "/kiv";
  testing::BackgroundProcess join({kiv, "join", "other"});
  const fs::path other = kivery_dir() / "other";
  ASSERT_TRUE(testing::await_join_ready(other, join)) << join.err();
  const fs::path spool = kivery_dir() / "me" / "spool.db";
  const auto waits = [&] {
    return fs::exists(spool) &&
           testing::sql_rows(spool, "SELECT 1 FROM sqlite_master WHERE name = 'rings'").size() ==
               1 &&
           !testing::sql_rows(spool, "SELECT 1 FROM rings").empty();
  };
  start({.id = "me", .version = {}});
  initialize();
  const std::size_t from = out_.count();
  line(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"ring",)"
       R"("arguments":{"to":"other","message":"tests green?","timeout_seconds":30}}})");
  ASSERT_TRUE(testing::eventually(waits));
  // While the ring waits, the server serves other calls.
  EXPECT_EQ(call(1, "whoami")["result"]["structuredContent"]["kiv_id"], "me");
  const auto answered = send_result("me", "other", "yes, all of them");
  ASSERT_TRUE(answered);
  const auto answer = out_.find([](const Json& v) { return v["id"] == "r"; }, from);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["structuredContent"],
            Json::parse(R"({"target":"other","status":"sent_and_replied",)"
                        R"("reply":"yes, all of them"})"));
  // The answer and the wait are gone once the answer is out; nothing is left for the inbox.
  EXPECT_TRUE(
      testing::eventually([&] { return !waits() && *pending_count("me", kivery_dir()) == 0; }));
  // The question reached the joined perch.
  const auto question = messages_after(other, 0);
  ASSERT_TRUE(question);
  ASSERT_EQ(question->size(), 1u);
  EXPECT_EQ((*question)[0].body, "tests green?");
}

TEST_F(McpTest, ACancelledWaitEndsAtOnceWithoutAnAnswerAndTakesNothing) {
  make_perch("me");
  start({.id = "me", .version = {}});
  initialize();
  line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"inbox",)"
       R"("arguments":{"wait_seconds":600}}})");
  // A second call with the id of one in flight is refused.
  EXPECT_EQ(error_code(call("w", "inbox", {{"wait_seconds", 1}})), kInvalidRequest);
  line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  // Cancelling what is unknown is nothing.
  line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  // Once the cancelled call is over, its id may be used again.
  EXPECT_TRUE(testing::eventually([&] {
    const Json again = call("w", "inbox", {{"wait_seconds", 0.01}});
    return error_code(again) == 0;
  }));
  // A message sent after the cancel is left for the next reader.
  ASSERT_TRUE(send_result("me", "other", "later"));
  // That the server takes nothing can only be seen after a while. The cancelled call has ended
  // (above), so only a fault would still take it, and a take follows a landing message within
  // milliseconds, as the waiting calls of these tests show; 1 s leaves room for a loaded machine.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(*pending_count("me", kivery_dir()), 1u);
  for (const auto& text : out_.lines()) EXPECT_EQ(text.find("later"), std::string::npos) << text;
}

TEST_F(McpTest, TheEndOfTheInputEndsTheCallsInFlight) {
  make_perch("me");
  testing::BackgroundProcess join({std::string(KIV_BINARY_DIR) + "/kiv", "join", "other"});
  ASSERT_TRUE(testing::await_join_ready(kivery_dir() / "other", join)) << join.err();
  start({.id = "me", .version = {}});
  initialize();
  line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"inbox",)"
       R"("arguments":{"wait_seconds":600}}})");
  line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ring",)"
       R"("arguments":{"to":"other","message":"?","timeout_seconds":600}}})");
  // Both wait: the ring has recorded its wait.
  const fs::path spool = kivery_dir() / "me" / "spool.db";
  ASSERT_TRUE(testing::eventually([&] {
    return fs::exists(spool) &&
           testing::sql_rows(spool, "SELECT 1 FROM sqlite_master WHERE name = 'rings'").size() ==
               1 &&
           testing::sql_rows(spool, "SELECT 1 FROM rings").size() == 1;
  }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Neither got an answer, and the ring's wait is over.
  for (const auto& text : out_.lines()) {
    EXPECT_NE(Json::parse(text)["id"], 1) << text;
    EXPECT_NE(Json::parse(text)["id"], 2) << text;
  }
  EXPECT_TRUE(testing::sql_rows(spool, "SELECT 1 FROM rings").empty());
}

TEST_F(McpTest, StatelessRequestsCarryTheirRevision) {
  make_perch("target");
  start({.id = "me", .version = {}});
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  // No initialize: each request says what it speaks.
  const Json discovered = request(1, "server/discover", {{"_meta", meta}})["result"];
  EXPECT_EQ(discovered["resultType"], "complete");
  EXPECT_EQ(discovered["supportedVersions"][0], "2026-07-28");
  EXPECT_EQ(discovered["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(discovered["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "kiv");
  const Json listed = request(2, "tools/list", {{"_meta", meta}})["result"];
  EXPECT_EQ(listed["resultType"], "complete");
  EXPECT_EQ(listed["tools"].size(), 6u);
  EXPECT_GE(listed["ttlMs"].get<std::int64_t>(), 0);
  const Json sent = call(3, "send", {{"to", "target"}, {"message", "m"}}, meta)["result"];
  EXPECT_EQ(sent["resultType"], "complete");
  EXPECT_EQ(sent["structuredContent"]["status"], "queued");

  Json old = meta;
  old["io.modelcontextprotocol/protocolVersion"] = "1900-01-01";
  const Json refused = request(4, "tools/list", {{"_meta", old}});
  EXPECT_EQ(error_code(refused), -32022);
  EXPECT_EQ(refused["error"]["data"]["requested"], "1900-01-01");
  EXPECT_EQ(refused["error"]["data"]["supported"].size(), 5u);
  Json partial = meta;
  partial.erase("io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(error_code(request(5, "tools/list", {{"_meta", partial}})), kInvalidParams);
  EXPECT_EQ(error_code(request(6, "ping", {{"_meta", meta}})), kMethodNotFound);
  // A legacy client's probe of server/discover fails, so that it falls back to initialize.
  EXPECT_NE(error_code(request(7, "server/discover")), 0);
}

// The lines a real server writes, read on a thread of their own so that the server never waits
// for the test.
class ServerLines {
 public:
  explicit ServerLines(testing::BackgroundProcess& server)
      : server_(server), reader_([this] { run(); }) {}
  ~ServerLines() {
    stop_ = true;
    reader_.join();
  }
  // The first line from the `from`th on for which `match` holds, waiting up to 10 s.
  template <typename F>
  std::optional<Json> find(F match, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, 10s, [&] {
      for (; from < lines_.size(); ++from) {
        if (match(lines_[from])) {
          found = lines_[from];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void run() {
    std::string partial;
    while (!stop_) {
      partial += server_.read_output(100ms);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        Json line = Json::parse(partial.substr(0, end), nullptr, false);
        partial.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
  }

  testing::BackgroundProcess& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The member at `path` of a JSON value, or null when it has none.
Json member(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

// A real server, as the host runs it, whose takes are cancelled at every moment of their work,
// from before the take began to after its answer was written: while the server goes on running,
// every message is either in an answer it wrote or taken by the next reader, never both.
TEST_F(McpTest, ATakeCancelledAtAnyMomentHoldsNoMessageBack) {
  constexpr int kWaiting = 500;
  const fs::path spool = make_perch("me") / "spool.db";
  ASSERT_TRUE(open_spool("me", kivery_dir()));
  testing::BackgroundProcess server({testing::kKiv, "mcp", "--id", "me"}, testing::OutputTo::Pipe,
                                    testing::InputFrom::Pipe);
  ServerLines out(server);
  const auto send = [&](const Json& message) {
    EXPECT_TRUE(server.write_input(json_text(message) + "\n"));
  };
  const auto answer_to = [&](int id, std::size_t from) {
    return out.find([&](const Json& v) { return member(v, {"id"}) == id; }, from);
  };
  send({{"jsonrpc", "2.0"},
        {"id", 0},
        {"method", "initialize"},
        {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}});
  ASSERT_TRUE(answer_to(0, 0));
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  std::map<std::string, int> seen;  // body -> how many outputs held it
  int next = 0;
  int id = 0;
  for (const int delay_us : {0, 100, 300, 1000, 2000, 3000, 5000, 8000, 13000, 20000, 35000}) {
    SCOPED_TRACE(delay_us);
    ++id;
    const auto waiting = pending_count("me", kivery_dir());
    ASSERT_TRUE(waiting);
    std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ";
    for (auto i = static_cast<int>(*waiting); i < kWaiting; ++i) {
      std::string body = "m";
      body += std::to_string(next++);
      seen.emplace(body, 0);
      insert += i > static_cast<int>(*waiting) ? ", ('bob', '" : "('bob', '";
      insert += body;
      insert += "', 0)";
    }
    if (static_cast<int>(*waiting) < kWaiting) testing::sql_exec(spool, insert.c_str());
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "inbox"}, {"arguments", {{"wait_seconds", 30}}}}}});
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", id}}}});
    // The take is over once its id may be used again: a ring of a perch that does not exist is
    // refused while a call of that id is in flight, and answered at once (no_perch) after.
    ASSERT_TRUE(testing::eventually([&] {
      const std::size_t from = out.count();
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", "ring"}, {"arguments", {{"to", "nobody"}, {"message", "?"}}}}}});
      const auto probe = out.find(
          [&](const Json& v) {
            return member(v, {"id"}) == id &&
                   (v.contains("error") ||
                    !member(v, {"result", "structuredContent", "target"}).is_null());
          },
          from);
      return probe && !probe->contains("error");
    }));
  }
  for (const Json& line : out.lines()) {
    for (const Json& m : member(line, {"result", "structuredContent", "messages"})) {
      ++seen[m["body"].get<std::string>()];
    }
  }
  EXPECT_EQ(testing::sql_rows(
                spool, "SELECT COUNT(*) FROM claims WHERE pid = " + std::to_string(server.pid())),
            (std::vector<std::vector<std::string>>{{"0"}}));
  const auto last = testing::run_command({testing::kKiv, "inbox", "me", "--json"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  const Json taken = Json::parse(last.out);
  for (const Json& m : taken["messages"]) ++seen[m["body"].get<std::string>()];
  std::size_t lost = 0, twice = 0;
  for (const auto& [body, count] : seen) {
    lost += count == 0;
    twice += count > 1;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  server.close_input();
  EXPECT_EQ(server.wait(10s), 0);
}

// The program itself over its standard streams, as an agent host runs it (under Wine too): the
// same bytes out on every OS, whatever line ends come in, with the last line unended.
TEST_F(McpTest, TheProgramAnswersAScriptedSessionByteForByte) {
  const std::string kiv = std::string(KIV_BINARY_DIR) + "/kiv";
  const auto version = testing::run_command({kiv, "--version"});
  ASSERT_EQ(version.exit_code, 0);
  const std::string number = version.out.substr(4, version.out.find('\n') - 4);
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
      "\r\n"
      R"([{"jsonrpc":"2.0","id":2,"method":"ping"},)"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}}])"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send",)"
      R"("arguments":{"to":"nobody","message":"h\u00e9"}}})"
      "\n"
      "not json\r\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})";
  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":)"
      R"({"tools":{}},"serverInfo":{"name":"kiv","version":")" +
      number +
      R"("},"instructions":"kiv connects the coding-agent sessions on this machine: each )"
      R"(session is a perch with an id, and perches send each other text messages. Use whoami )"
      R"(to learn your own perch, list to see the others, send to leave a message or ring to )"
      R"(send one and wait for the answer, and inbox (optionally waiting) to read the messages )"
      R"(sent to you."}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","result":{}})"
      "\n"
      R"([{"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","id":3,"result":{"content":)"
      R"([{"type":"text","text":"{\"kiv_id\":\"w)"
      "\xC3\xA9"
      R"(\",\"is_live\":false}"}],)"
      R"("structuredContent":{"kiv_id":"w)"
      "\xC3\xA9"
      R"(","is_live":false},"isError":false}}])"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"No perch named )"
      R"(nobody; nothing sent. The list tool shows the perches there are."},{"type":"text",)"
      R"("text":"{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}"}],)"
      R"("structuredContent":{"target":"nobody","status":"no_perch","queued":false},)"
      R"("isError":true}})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the line )"
      R"(is not JSON text"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: nope"}})"
      "\n";
  const auto run = testing::run_command({kiv, "mcp", "--id", "w\xC3\xA9"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

// A message's ids read the same wherever it is read (join's output, kiv inbox, the inbox tool);
// the send tool names the message its message answers, and refuses what is not a message id.
TEST_F(McpTest, MessageIdsReadTheSameInJoinInboxAndTheInboxTool) {
  testing::BackgroundProcess join({testing::kKiv, "join", "me", "--json"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(kivery_dir() / "me" / "ready"); }))
      << join.err();
  const std::string question(32, 'e');
  const auto sent = testing::run_command(
      {testing::kKiv, "send", "--from", "bob", "--in-reply-to", question, "me", "over tcp"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(testing::eventually([&] { return join.out().find('\n') != std::string::npos; }));
  const Json shown = Json::parse(join.out().substr(0, join.out().find('\n')), nullptr, false);
  const Json peeked = Json::parse(
      testing::run_command({testing::kKiv, "inbox", "me", "--peek", "--json"}).out)["messages"];
  start({.id = "me", .version = {}});
  initialize();
  const Json taken = call(1, "inbox")["result"]["structuredContent"]["messages"];
  ASSERT_EQ(peeked.size(), 1u);
  ASSERT_EQ(taken.size(), 1u);
  const std::string id = shown.value("message_id", "");
  EXPECT_TRUE(is_message_id(id)) << shown;
  for (const Json& m : {shown, peeked[0], taken[0]}) {
    EXPECT_EQ(m.value("message_id", ""), id) << m;
    EXPECT_EQ(m.value("in_reply_to", Json()), question) << m;
    EXPECT_EQ(m.value("body", ""), "over tcp") << m;
  }

  make_perch("away");
  const Json answered =
      call(2, "send", {{"to", "away"}, {"message", "queued"}, {"in_reply_to", id}})["result"];
  EXPECT_EQ(answered["structuredContent"]["status"], "queued");
  const Json refused =
      call(3, "send", {{"to", "away"}, {"message", "x"}, {"in_reply_to", "not an id"}})["result"];
  EXPECT_EQ(refused["isError"], true);
  const auto waiting = messages_after(kivery_dir() / "away", 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].refs.in_reply_to, id);
  EXPECT_TRUE(is_message_id((*waiting)[0].refs.message_id));
}

}  // namespace
}  // namespace kiv
