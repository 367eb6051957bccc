#include "common/session_cache.h"

#include <vector>

#include "common/files.h"
#include "common/kivery.h"
#include "common/text.h"

namespace kiv {
namespace {

// The cache's lines; a carriage return right before a line feed belongs to the line break.
std::optional<std::vector<std::string_view>> cache_lines(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::optional<std::string> session_perch(const std::filesystem::path& kivery,
                                         std::string_view session_id) {
  const auto text = read_file(session_cache_in(kivery));
  if (!text) return std::nullopt;
  const auto lines = cache_lines(*text);
  if (!lines) return std::nullopt;
  std::optional<std::string> found;
  for (const std::string_view line : *lines) {
    const auto tab = line.rfind('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    if (line.substr(0, tab) == session_id) found = std::string(line.substr(tab + 1));
  }
  return found;
}

void forget_session_perch(const std::filesystem::path& kivery, std::string_view perch_id) {
  const auto cache = session_cache_in(kivery);
  const auto text = read_file(cache);
  if (!text) return;
  const auto lines = cache_lines(*text);
  if (!lines) return;
  const auto names_id = [perch_id](std::string_view line) {
    return line.size() > perch_id.size() && line.ends_with(perch_id) &&
           line[line.size() - perch_id.size() - 1] == '\t';
  };
  std::string kept;
  for (const std::string_view line : *lines) {
    if (names_id(line)) continue;
    kept += line;
    kept += '\n';
  }
  (void)replace_file(cache, kept);
}

}  // namespace kiv
