// Fuzzes the reading of a wrapper pid file's text. Properties: no crash or sanitizer report; a
// text is read exactly when it is valid UTF-8 holding, between white space, an optional "+" and
// decimal digits worth at most 4294967295; a pid read round-trips to its decimal text, and that
// text is the digits without their leading zeros.

#include <cstdint>
#include <optional>
#include <string>

#include "common/records.h"
#include "common/text.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

namespace {

// The digits of a text that is "+"? digits+, with leading zeros removed (a lone "0" kept);
// none for any other text or for more than 10 significant digits.
std::optional<std::string> significant_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  if (digits.size() > 10) return std::nullopt;
  return std::string(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto pid = kiv::parse_wrapper_pid(text);

  std::optional<std::string> expected;
  if (kiv::is_valid_utf8(text)) {
    expected = significant_digits(kiv::trim_unicode(text));
    if (expected && std::stoull(*expected) > 4294967295ULL) expected.reset();
  }
  check(pid.has_value() == expected.has_value(), "read a text it should not, or missed a pid");
  if (!pid) return 0;
  const std::string decimal = std::to_string(*pid);
  check(decimal == *expected, "pid is not the text's number");
  check(kiv::parse_wrapper_pid(decimal) == pid, "pid does not round-trip");
  return 0;
}
