// Fuzzes the frame reader. Properties: no crash or sanitizer report; a frame is read only when it
// is one length prefix followed by exactly that many bytes of UTF-8 text within the limit, and
// the sender read holds no line feed; framing the message read gives the text back (unless the
// body had no final line feed, or the marker came with an empty sender: framing never makes
// those); and a message framed from the input reads back as itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "common/text.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto read = kiv::parse_frame(bytes)) {
    check(bytes.size() > 4 && bytes.size() - 4 <= kiv::kMaxFrameText, "read a frame of a bad size");
    const unsigned char prefix[4] = {data[0], data[1], data[2], data[3]};
    const std::string_view text = bytes.substr(4);
    check(kiv::frame_length(prefix) == text.size(), "read a frame whose length is not its prefix");
    check(kiv::is_valid_utf8(text), "read a frame that is not UTF-8");
    check(read->sender.find('\n') == std::string::npos, "a sender with a line feed");
    // Framing puts a line feed after the body, so after the marker line as well when marked.
    const bool marked = text.starts_with(kMarker);
    const std::string_view after = marked ? text.substr(text.find('\n') + 1) : text;
    if (after.ends_with('\n') && (!marked || !read->sender.empty())) {
      check(kiv::format_message(read->sender, read->body) == text, "framing does not give it back");
    }
  }

  // The input as a sender (up to the first zero byte) and a body (the rest), framed and read.
  const auto zero = bytes.find('\0');
  const std::string_view sender = bytes.substr(0, zero);
  const std::string_view body = zero == std::string_view::npos ? "" : bytes.substr(zero + 1);
  if (kiv::is_valid_utf8(sender) && kiv::is_valid_utf8(body) &&
      sender.find('\n') == std::string_view::npos &&
      (!sender.empty() || !body.starts_with(kMarker))) {
    const auto back = kiv::parse_message(kiv::format_message(sender, body));
    check(back && back->sender == sender && back->body == body,
          "a framed message reads back changed");
  }
  return 0;
}
