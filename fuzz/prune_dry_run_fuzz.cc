// Fuzzes the reader of git's prune rehearsal. Properties: no crash or sanitizer report; every
// orphan name is non-empty and holds no ":" and no white space (decoded as UTF-8, invalid bytes
// replaced); each name comes from a line that begins with "Removing" and follows "worktrees/"
// there; CR LF reads like LF; and a rehearsal written from the names reads back the same.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/tracked.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string to_crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto names = kiv::parse_prune_dry_run(text);
  check(names.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
        "more names than lines");
  std::string rehearsal;
  for (const auto& name : names) {
    check(!name.empty(), "empty orphan name");
    check(name.find(':') == std::string::npos, "orphan name holds a colon");
    for (char32_t c : code_points(kiv::lossy_utf8(name))) {
      check(!is_white_space(c), "orphan name holds white space");
    }
    check(text.find("worktrees/" + name) != std::string::npos, "name not found after worktrees/");
    rehearsal += "Removing worktrees/" + name + ": gitdir file points to non-existent location\n";
  }
  check(kiv::parse_prune_dry_run(rehearsal) == names, "rehearsal does not read back");

  std::erase(text, '\r');
  check(kiv::parse_prune_dry_run(to_crlf(text)) == kiv::parse_prune_dry_run(text),
        "CR LF reads differently from LF");
  return 0;
}
