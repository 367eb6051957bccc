#include "common/session_cache.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/directory_lock.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Writers hold the lock for one read and one rename: a few milliseconds. One that cannot have it
// in this time meets a writer stuck on a failing disk, and says so rather than hang a hook.
constexpr std::chrono::seconds kLockWait{5};
constexpr std::chrono::milliseconds kLockPoll{5};

Result<DirectoryLock, std::string> lock_cache(const fs::path& kivery) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto lock = try_lock_directory(kivery);
    if (!lock) return unexpected("cannot lock the session cache: " + lock.error());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(std::string("the session cache stayed locked by another process"));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// The cache's lines, as views into `text`; a carriage return right before a line feed belongs
// to the line break.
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

bool fits_session_cache(std::string_view text) {
  return !text.empty() && is_valid_utf8(text) && text.find_first_of("\t\n\r") == std::string::npos;
}

std::optional<std::string> session_perch(const fs::path& kivery, std::string_view session_id) {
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

Result<void, std::string> remember_session(const fs::path& kivery, std::string_view session_id,
                                           std::string_view perch_id) {
  if (!fits_session_cache(session_id) || !fits_session_cache(perch_id)) {
    return unexpected(std::string("a session id or perch id holds a tab or a line break"));
  }
  auto lock = lock_cache(kivery);
  if (!lock) return unexpected(lock.error());
  const fs::path cache = session_cache_in(kivery);
  const auto read = read_file(cache);
  if (!read && entry_exists(cache)) {
    return unexpected("cannot read the session cache " + path_text(cache));
  }
  const std::string text = read.value_or("");
  const auto lines = cache_lines(text);
  if (!lines) return unexpected("the session cache " + path_text(cache) + " is not text");
  std::string line(session_id);
  line += '\t';
  line += perch_id;
  std::string kept;
  for (const std::string_view existing : *lines) {
    if (existing == line) return {};
    kept += existing;
    kept += '\n';
  }
  kept += line;
  kept += '\n';
  return replace_file(cache, kept);
}

void forget_session_perch(const fs::path& kivery, std::string_view perch_id) {
  const auto lock = lock_cache(kivery);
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

void forget_sessions_without_perch(const fs::path& kivery) {
  const auto lock = lock_cache(kivery);
  const auto cache = session_cache_in(kivery);
  // A cache that cannot be read or is no text goes, as stop of every perch always cleared it.
  const auto text = read_file(cache);
  const auto lines = text ? cache_lines(*text) : std::nullopt;
  std::string kept;
  for (const std::string_view line : lines.value_or(std::vector<std::string_view>())) {
    const auto tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    const auto perch = perch_dir(kivery, line.substr(tab + 1));
    if (!perch || !is_perch_directory(*perch)) continue;
    kept += line;
    kept += '\n';
  }
  if (kept.empty()) {
    std::error_code ec;
    fs::remove(cache, ec);
    return;
  }
  (void)replace_file(cache, kept);
}

}  // namespace kiv
