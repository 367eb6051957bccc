#include "kiv/list.h"

#include <algorithm>

#include "common/fatal.h"
#include "common/home.h"
#include "common/perch.h"
#include "common/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::uint64_t pending_or_zero(const PerchDir& perch, const fs::path& kivery) {
  // Opening the spool by an id that is not the directory's name would create a stray perch
  // directory, so such a perch shows 0.
  if (!perch.exact_id) return 0;
  auto count = pending_count(perch.id, kivery);
  return count ? *count : 0;
}

}  // namespace

ListOutcome list_result(const fs::path& home, const ListRequest& request) {
  ListOutcome outcome;
  const fs::path kivery = kivery_dir(home);
  auto perches = list_perches(kivery);
  // An empty list would say that there are no perches, which nobody knows.
  if (!perches) fatal(perches.error());
  std::sort(perches->begin(), perches->end(),
            [](const PerchDir& a, const PerchDir& b) { return a.id < b.id; });

  for (const auto& perch : *perches) {
    const auto record = read_perch_info(perch.path);
    if (record) {
      const PerchState state = record->state;
      if (state == PerchState::Dralt || state == PerchState::Zeult ||
          state == PerchState::Working) {
        continue;
      }
      if (state == PerchState::Morvik && !request.include_morviks) continue;
    }
    const bool is_live = record && record->state == PerchState::Live;
    if (request.live_only && !is_live) continue;
    const bool online = is_online(perch.path, record);
    if (!online && (!record || request.online_only)) continue;
    PerchInfo row{.id = perch.id,
                  .pending = pending_or_zero(perch, kivery),
                  .state = record ? state_name(record->state) : "unknown",
                  .online = online,
                  .is_live = is_live};
    (online ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  return outcome;
}

ListOutcome list_result(bool online_only, bool live_only, bool include_morviks) {
  return list_result(qor_home(), ListRequest{.online_only = online_only,
                                             .live_only = live_only,
                                             .include_morviks = include_morviks});
}

}  // namespace kiv
