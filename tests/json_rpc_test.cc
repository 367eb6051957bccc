#include "common/json_rpc.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kiv
