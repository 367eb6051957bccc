#include "common/json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(JsonRpcTest, ParseLineTellsTheShape) {
  struct Case {
    std::string line;
    LineShape shape;
  };
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0"})", LineShape::Single},
      {" 1 \r", LineShape::Single},
      {"[]", LineShape::Batch},
      {"", LineShape::NotJson},
      {"{", LineShape::NotJson},
      {"{} {}", LineShape::NotJson},
      {"\"\xff\"", LineShape::NotJson},  // not UTF-8
      {deep_ok, LineShape::Batch},
      {too_deep, LineShape::TooDeep},
      {std::string(1000000, '['), LineShape::TooDeep},  // refused long before its end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_line(c.line).shape, c.shape) << c.line.substr(0, 80);
  }
}

TEST(JsonRpcTest, ClassifiesMessagesAndKeepsTheIdsItMayAnswer) {
  struct Case {
    const char* text;
    MessageKind kind;
    const char* id;  // the id's JSON text
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", MessageKind::Request, "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"m","params":{}})", MessageKind::Request, "\"a\""},
      {R"({"jsonrpc":"2.0","id":-7,"method":"m"})", MessageKind::Request, "-7"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", MessageKind::Request,
       "18446744073709551615"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})", MessageKind::Request, "1"},
      {R"({"jsonrpc":"2.0","method":"m"})", MessageKind::Notification, "null"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", MessageKind::Response, "1"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}})", MessageKind::Response, "1"},
      // Invalid: an id that may be answered is kept, any other becomes null.
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", MessageKind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", MessageKind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", MessageKind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", MessageKind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", MessageKind::Invalid, "null"},
      {R"({"jsonrpc":"1.0","id":3,"method":"m"})", MessageKind::Invalid, "3"},
      {R"({"id":3,"method":"m"})", MessageKind::Invalid, "3"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", MessageKind::Invalid, "3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"m","params":"x"})", MessageKind::Invalid, "3"},
      {R"({"jsonrpc":"2.0","id":3})", MessageKind::Invalid, "3"},
      {R"({"jsonrpc":"2.0","id":3,"result":1,"error":{}})", MessageKind::Invalid, "3"},
      {R"({"jsonrpc":"2.0","result":1})", MessageKind::Invalid, "null"},
      {R"(1)", MessageKind::Invalid, "null"},
      {R"("x")", MessageKind::Invalid, "null"},
  };
  for (const Case& c : cases) {
    const RpcMessage message = classify_message(JsonValue::parse(c.text));
    EXPECT_EQ(message.kind, c.kind) << c.text;
    EXPECT_EQ(json_text(message.id), c.id) << c.text;
    EXPECT_EQ(message.problem.empty(), c.kind != MessageKind::Invalid) << c.text;
  }
}

TEST(JsonRpcTest, LinesAreCompactOneLineJson) {
  EXPECT_EQ(result_line(5, JsonValue::object()), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(error_line(nullptr, kParseError, "bad\nline"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad\nline"}})");
  EXPECT_EQ(error_line("a", -32022, "m", JsonValue{{"x", 1}}),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32022,"message":"m","data":{"x":1}}})");
  EXPECT_EQ(notification_line("n", nullptr), R"({"jsonrpc":"2.0","method":"n"})");
  // Text that is not UTF-8 (a message body from outside) cannot break the line.
  EXPECT_EQ(result_line(1, JsonValue("a\xff")),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\xEF\xBF\xBD\"}");
}

// An output that keeps the lines written and answers each write with `next`.
struct KeptLines {
  std::vector<std::string> lines;
  StreamWrite next = StreamWrite::Written;
  RpcOutput out;
  KeptLines() {
    out.write = [this](std::string_view line) {
      if (next == StreamWrite::Written) lines.emplace_back(line);
      return next;
    };
  }
};

TEST(JsonRpcTest, ABatchIsAnsweredOnOneLineOnceEachOfItsMessagesHasHadItsTurn) {
  KeptLines kept;
  RpcReply reply = batch_reply(kept.out, 3);
  reply.id = 1;
  answer_result(reply, JsonValue::object());
  reply.id = nullptr;
  answer_nothing(reply);
  EXPECT_TRUE(kept.lines.empty()) << "written before its last message had its turn";
  reply.id = "b";
  answer_error(reply, kInvalidParams, "m");
  ASSERT_EQ(kept.lines.size(), 1u);
  EXPECT_EQ(kept.lines[0], R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                           R"({"jsonrpc":"2.0","id":"b","error":{"code":-32602,"message":"m"}}])"
                           "\n");

  // A batch of notifications and responses only gets no line at all.
  const RpcReply quiet = batch_reply(kept.out, 2);
  answer_nothing(quiet);
  answer_nothing(quiet);
  EXPECT_EQ(kept.lines.size(), 1u);
}

TEST(JsonRpcTest, WhatARequestTookIsSettledByWhetherItsAnswersLineWasWritten) {
  struct Case {
    const char* name;
    bool batch;
    StreamWrite write;
    bool answered;
    const char* settled;  // "written", "dropped"
  };
  const Case cases[] = {
      {"line written", false, StreamWrite::Written, true, "written"},
      {"line failed", false, StreamWrite::Failed, true, "dropped"},
      {"output gone", false, StreamWrite::Gone, true, "dropped"},
      {"unanswered", false, StreamWrite::Written, false, "dropped"},
      {"batch written", true, StreamWrite::Written, true, "written"},
      {"batch failed", true, StreamWrite::Failed, true, "dropped"},
      {"unanswered in a batch", true, StreamWrite::Written, false, "dropped"},
  };
  for (const Case& c : cases) {
    KeptLines kept;
    kept.next = c.write;
    std::vector<std::string> settled;
    const Settle after{.written = [&] { settled.emplace_back("written"); },
                       .dropped = [&] { settled.emplace_back("dropped"); }};
    RpcReply reply = c.batch ? batch_reply(kept.out, 2)
                             : RpcReply{.out = &kept.out, .batch = nullptr, .id = nullptr};
    reply.id = 7;
    if (c.answered) {
      answer_result(reply, JsonValue::object(), after);
    } else {
      answer_nothing(reply, after);
    }
    // What a batch took is settled only once its line is written, after its last message.
    if (c.batch) {
      if (c.answered) {
        EXPECT_TRUE(settled.empty()) << c.name;
      }
      reply.id = 8;
      answer_result(reply, JsonValue::object());
    }
    EXPECT_EQ(settled, std::vector<std::string>{c.settled}) << c.name;
  }
}

TEST(JsonRpcTest, AnOutputGoneForGoodIsNeverWrittenAgain) {
  KeptLines kept;
  kept.next = StreamWrite::Gone;
  const RpcReply reply{.out = &kept.out, .batch = nullptr, .id = 1};
  answer_result(reply, JsonValue::object());
  EXPECT_TRUE(kept.out.gone);
  kept.next = StreamWrite::Written;
  EXPECT_EQ(write_line(kept.out, "x"), StreamWrite::Gone);
  answer_error(reply, kInternalError, "m");
  EXPECT_TRUE(kept.lines.empty());
}

}  // namespace
}  // namespace kiv
