// Fuzzes the reader of git's porcelain worktree listing. Properties: no crash or sanitizer
// report; the text with every line ending turned into CR LF reads exactly like the text with LF
// endings; every entry has a non-empty path without a line break or trailing white space, and
// no branch is empty; and writing the entries back out as a listing reads back the same.

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/tracked.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

namespace {

std::string to_crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string write_listing(const std::vector<kiv::PorcelainEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += "worktree " + entry.path + "\nHEAD 0123\n";
    if (entry.branch) out += "branch " + *entry.branch + "\n";
    if (entry.bare) out += "bare\n";
    if (entry.prunable) out += "prunable gitdir file points to non-existent location\n";
    out += "\n";
  }
  return out;
}

// Non-empty, one line, and nothing that trimming would take off its end.
bool clean_field(const std::string& text) {
  const std::string_view trimmed = kiv::trim_unicode(text);
  return !text.empty() && text.find('\n') == std::string::npos && !trimmed.empty() &&
         trimmed.data() + trimmed.size() == text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = kiv::parse_worktree_list(text);
  for (const auto& entry : entries) {
    check(clean_field(entry.path), "path empty, broken or with white space at its end");
    check(!entry.branch || clean_field(*entry.branch), "branch empty or broken");
  }
  check(kiv::parse_worktree_list(write_listing(entries)) == entries, "listing does not read back");

  // Line endings: the same text without any CR, once with LF and once with CR LF.
  std::erase(text, '\r');
  check(kiv::parse_worktree_list(to_crlf(text)) == kiv::parse_worktree_list(text),
        "CR LF reads differently from LF");
  return 0;
}
