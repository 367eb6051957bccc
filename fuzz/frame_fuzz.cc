// Fuzzes the frame decoder. Properties: no crash or sanitizer report; fed a byte at a time, as a
// slow sender's bytes arrive, it takes each byte it wants and reads what the whole input reads,
// or refuses it in the same words; a frame is read only when it is one length prefix followed by
// exactly that many bytes of UTF-8 text within the limit, and the sender read holds no line
// feed; framing the message read gives the text back (unless the body had no final line feed,
// or the marker came with an empty sender: framing never makes those); and a message framed from
// the input reads back as itself.

#include <cstdint>
#include <optional>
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

  const auto whole = kiv::parse_frame(bytes);

  kiv::FrameDecoder decoder;
  std::size_t fed = 0;
  std::optional<std::string> refused;
  while (fed < size && kiv::frame_bytes_wanted(decoder) > 0) {
    const std::size_t wanted = kiv::frame_bytes_wanted(decoder);
    const bool announced = kiv::frame_announced(decoder).has_value();
    const auto used = kiv::feed_frame(decoder, bytes.substr(fed, 1));
    if (!used) {
      refused = used.error();
      break;
    }
    check(*used == 1, "a wanted byte was not taken");
    ++fed;
    // What is wanted counts down with each byte, and is the announced length once the prefix is.
    const auto length = kiv::frame_announced(decoder);
    check(kiv::frame_bytes_wanted(decoder) == (length && !announced ? *length : wanted - 1),
          "the bytes wanted do not count down");
  }
  if (refused) {
    check(!whole && whole.error() == *refused, "refused a byte at a time, not so whole");
  } else if (fed < size) {
    check(!whole, "bytes after the frame were read whole");
  } else {
    const auto one_by_one = kiv::frame_message(decoder);
    check(one_by_one.has_value() == whole.has_value(), "read a byte at a time, not so whole");
    if (whole) {
      check(one_by_one->sender == whole->sender && one_by_one->body == whole->body,
            "read differently a byte at a time");
    } else {
      check(one_by_one.error() == whole.error(), "refused in other words a byte at a time");
    }
  }

  if (const auto& read = whole) {
    check(bytes.size() > 4 && bytes.size() - 4 <= kiv::kMaxFrameText, "read a frame of a bad size");
    const unsigned char prefix[4] = {data[0], data[1], data[2], data[3]};
    const std::string_view text = bytes.substr(4);
    check(kiv::frame_length(prefix) == text.size(), "read a frame whose length is not its prefix");
    check(kiv::is_valid_utf8(text), "read a frame that is not UTF-8");
    check(read->sender.find('\n') == std::string::npos, "a sender with a line feed");
    // A frame that carries ids begins with their two lines, then the text framed without them.
    const bool with_ids = kiv::frame_carries_ids(prefix);
    std::string_view plain = text;
    if (with_ids) {
      plain.remove_prefix(plain.find('\n') + 1);
      plain.remove_prefix(plain.find('\n') + 1);
    }
    // Framing puts a line feed after the body, so after the marker line as well when marked.
    const bool marked = plain.starts_with(kMarker);
    const std::string_view after = marked ? plain.substr(plain.find('\n') + 1) : plain;
    if (after.ends_with('\n') && (!marked || !read->sender.empty())) {
      const std::string framed = with_ids
                                     ? kiv::format_message(read->refs, read->sender, read->body)
                                     : kiv::format_message(read->sender, read->body);
      check(framed == text, "framing does not give it back");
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
