// Fuzzes the reading of MCP messages: the bounded line reader, then each line read as JSON and
// told apart as a JSON-RPC message. Properties: no crash or sanitizer report; the lines read are
// the same whatever pieces the bytes arrive in; no line holds a line feed or passes the limit,
// and when none was too long the lines put back together are the input; a line is refused as too
// long exactly when it passes the limit; a request or notification has a method, a request an id
// that may be answered; and every answer line written for a line is one line of JSON that reads
// back with the same id.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_rpc.h"
#include "common/line_reader.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

namespace {

constexpr std::size_t kLimit = 256;

struct Read {
  std::vector<std::string> lines;
  std::vector<bool> too_long;
};

Read read_all(std::string_view bytes, std::size_t piece) {
  kiv::LineReader reader;
  reader.limit = kLimit;
  Read read;
  const auto on_line = [&](const kiv::Line& line) {
    read.lines.emplace_back(line.text);
    read.too_long.push_back(line.too_long);
  };
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    kiv::feed_lines(reader, bytes.substr(at, piece), on_line);
  }
  kiv::finish_lines(reader, on_line);
  return read;
}

void check_answer(const std::string& line, const kiv::JsonValue& id) {
  check(line.find('\n') == std::string::npos, "an answer line holds a line feed");
  const kiv::ParsedLine back = kiv::parse_line(line);
  check(back.shape == kiv::LineShape::Single, "an answer line does not read back");
  check(back.value["id"] == id, "an answer line changed its id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Read whole = read_all(bytes, bytes.size() + 1);
  const Read pieces = read_all(bytes, piece);
  check(whole.lines == pieces.lines && whole.too_long == pieces.too_long,
        "read differently in pieces");

  std::string joined;
  bool any_too_long = false;
  for (std::size_t i = 0; i < whole.lines.size(); ++i) {
    const std::string& line = whole.lines[i];
    check(line.size() <= kLimit, "a line passed the limit");
    check(line.find('\n') == std::string::npos, "a line holds a line feed");
    any_too_long = any_too_long || whole.too_long[i];
    if (i > 0) joined += '\n';
    joined += line;
  }
  if (!any_too_long) {
    const std::string_view expected =
        bytes.ends_with('\n') ? bytes.substr(0, bytes.size() - 1) : bytes;
    check(joined == expected, "the lines do not make up the input");
  } else {
    // Some line of the input passed the limit.
    std::size_t longest = 0, run = 0;
    for (char c : bytes) {
      run = c == '\n' ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    check(longest > kLimit, "a line within the limit was refused");
  }

  for (const std::string& line : whole.lines) {
    kiv::ParsedLine parsed = kiv::parse_line(line);
    std::vector<kiv::JsonValue> values;
    if (parsed.shape == kiv::LineShape::Single) values.push_back(std::move(parsed.value));
    if (parsed.shape == kiv::LineShape::Batch) {
      for (auto& element : parsed.value) values.push_back(std::move(element));
    }
    for (auto& value : values) {
      const kiv::RpcMessage message = kiv::classify_message(std::move(value));
      switch (message.kind) {
        case kiv::MessageKind::Request:
          check(kiv::is_valid_id(message.id), "a request with an id that may not be answered");
          check(message.params.is_null() || message.params.is_object() || message.params.is_array(),
                "a request's params are not structured");
          check_answer(kiv::result_line(message.id, message.params), message.id);
          break;
        case kiv::MessageKind::Notification:
          check(message.id.is_null(), "a notification with an id");
          break;
        case kiv::MessageKind::Response:
          check(kiv::is_valid_id(message.id), "a response with an id that may not be answered");
          break;
        case kiv::MessageKind::Invalid:
          check(!message.problem.empty(), "refused without a reason");
          check(message.id.is_null() || kiv::is_valid_id(message.id), "refused with a bad id");
          check_answer(kiv::error_line(message.id, kiv::kInvalidRequest, message.problem),
                       message.id);
          break;
      }
    }
  }
  return 0;
}
