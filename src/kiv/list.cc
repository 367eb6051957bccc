#include "kiv/list.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/kivery.h"
#include "common/platform.h"
#include "common/records.h"
#include "common/spool.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string id;  // the name as UTF-8, invalid bytes replaced by U+FFFD
  fs::path path;
};

bool is_online(const fs::path& perch) {
  if (!entry_exists(perch / "ready")) return false;
  const fs::path record = perch / "info.json";
  const auto pid = read_perch_pid(perch);
  // No numeric pid to test: the marker alone decides (looked at again, as it may be gone now).
  if (!pid) return entry_exists(perch / "ready");
  if (is_recorded_pid_alive(*pid, record)) return true;
  const auto parent = read_perch_parent_pid(perch);
  return parent && is_recorded_pid_alive(*parent, record);
}

std::uint64_t pending_or_zero(const Entry& entry, const fs::path& kivery) {
  // A name that is not valid UTF-8 does not round-trip through its id; opening the spool by the
  // replaced id would create a stray perch directory, so such a perch shows 0.
  if (utf8_path(entry.id) != entry.path.filename()) return 0;
  auto count = pending_count(entry.id, kivery);
  return count ? *count : 0;
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_morviks) {
  ListOutcome outcome;
  const fs::path kivery = kivery_dir();
  std::error_code ec;
  fs::directory_iterator it(kivery, ec);
  if (ec) return outcome;
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(Entry{path_text(it->path().filename()), it->path()});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });

  for (const auto& entry : entries) {
    const auto record = read_perch_info(entry.path);
    if (record) {
      const PerchState state = record->state;
      if (state == PerchState::Dralt || state == PerchState::Zeult ||
          state == PerchState::Working) {
        continue;
      }
      if (state == PerchState::Morvik && !include_morviks) continue;
    }
    const bool is_live = record && record->state == PerchState::Live;
    if (live_only && !is_live) continue;
    const bool online = is_online(entry.path);
    if (!online && (!record || online_only)) continue;
    PerchInfo row{.id = entry.id,
                  .pending = pending_or_zero(entry, kivery),
                  .state = record ? state_name(record->state) : "unknown",
                  .online = online,
                  .is_live = is_live};
    (online ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  return outcome;
}

}  // namespace kiv
