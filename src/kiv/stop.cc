#include "kiv/stop.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/kivery.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/types.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPauseBetweenRounds{500};

// Only a directory (links followed) is a perch. Any other entry of the kivery (".registry",
// ".session-cache", a plain file, a FIFO, a link to a file) is never one, so stop never removes
// it.
bool is_perch_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The directories directly under the kivery; none when it cannot be listed.
std::optional<std::vector<fs::path>> perch_directories(const fs::path& kivery) {
  std::error_code ec;
  fs::directory_iterator it(kivery, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_perch_directory(it->path())) dirs.push_back(it->path());
  }
  return dirs;
}

void clear_perch_markers(const fs::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    std::error_code ec;
    fs::remove(perch / marker, ec);
  }
  // An inbox that is a link may lead out of the home; its files are not the perch's to remove.
  std::error_code ec;
  if (fs::is_symlink(perch / "inbox", ec)) return;
  fs::directory_iterator it(perch / "inbox", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->path().extension() != ".msg" ||
        it->symlink_status(type_ec).type() == fs::file_type::directory) {
      continue;
    }
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

// A perch without a readable record, or one still working, goes whole (a link to a directory
// goes as a link: its target is not the kivery's); others keep their record and spool and lose
// their markers.
void finish_perch(const fs::path& perch) {
  const auto record = read_perch_info(perch);
  std::error_code ec;
  if (!record || record->state == PerchState::Working) {
    // Looked at again right before the removal: the entry may have changed since it was listed.
    if (is_perch_directory(perch)) fs::remove_all(perch, ec);
  } else {
    clear_perch_markers(perch);
  }
}

// Drops every line that ends with a tab and the id; the rest is written back with line feeds.
// A cache that is not valid UTF-8 is not text that can be read, so it is left as it is.
void forget_in_session_cache(std::string_view id) {
  const fs::path cache = session_cache_path();
  const auto text = read_file(cache);
  if (!text || !is_valid_utf8(*text)) return;
  const auto names_id = [id](std::string_view line) {
    return line.size() > id.size() && line.ends_with(id) &&
           line[line.size() - id.size() - 1] == '\t';
  };
  std::string kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (names_id(line)) continue;
    kept += line;
    kept += '\n';
  }
  (void)replace_file(cache, kept);
}

StopOutcome stop_one(std::string_view id) {
  // An id that names no perch never becomes a path, and an entry that is no directory is no
  // perch: for both, only the cache lines are dropped.
  auto perch = perch_dir(id);
  if (perch && !is_perch_directory(*perch)) perch.reset();
  if (perch) {
    if (const auto pid = read_perch_pid(*perch)) terminate_recorded_pid(*pid, *perch / "info.json");
    // A perch whose directory is gone gets no marker: the write simply fails.
    (void)replace_file(*perch / "poison", "");
  }
  forget_in_session_cache(id);
  if (perch) finish_perch(*perch);
  return StopOutcome{.stopped = {std::string(id)}, .mode = StopMode::Single};
}

void terminate_round(const fs::path& kivery) {
  const auto dirs = perch_directories(kivery);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    if (const auto pid = read_perch_pid(dir)) terminate_recorded_pid(*pid, dir / "info.json");
  }
}

StopOutcome stop_all() {
  const fs::path kivery = kivery_dir();
  terminate_round(kivery);
  std::this_thread::sleep_for(kPauseBetweenRounds);
  // A second round catches processes recorded after the first one.
  terminate_round(kivery);
  std::error_code ec;
  fs::remove(session_cache_path(), ec);

  StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
  const auto dirs = perch_directories(kivery);
  if (!dirs) return outcome;
  for (const auto& dir : *dirs) {
    finish_perch(dir);
    outcome.stopped.push_back(path_text(dir.filename()));
  }
  return outcome;
}

}  // namespace

Result<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all) {
  if (all) return stop_all();
  if (!id) return unexpected(std::string("stop requires an ID or --all"));
  return stop_one(*id);
}

}  // namespace kiv
