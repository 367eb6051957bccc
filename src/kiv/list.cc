#include "kiv/list.h"

#include <algorithm>
#include <set>

#include "common/fatal.h"
#include "common/home.h"
#include "common/hub.h"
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

// With a hub, the perches it knows that no join here holds, each with the machine of its join:
// state "remote", online and live while a join holds it elsewhere, pending the messages that
// wait for it in the hub's stream. A hub that cannot be asked is an error, as a kivery that
// cannot be read: a list without them would say that they are not there.
void add_hub_perches(const fs::path& home, const ListRequest& request, ListOutcome& outcome) {
  auto settings = hub_settings_from_environment();
  if (!settings) fatal(settings.error());
  if (!*settings) return;
  auto perches = hub_perches(**settings, home);
  if (!perches) fatal(perches.error());
  std::set<std::string> here;
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const auto& row : *list) {
      if (row.online) here.insert(row.id);
    }
  }
  for (const auto& perch : *perches) {
    if (here.contains(perch.id)) continue;
    const auto offline_here =
        std::find_if(outcome.offline.begin(), outcome.offline.end(),
                     [&](const PerchInfo& row) { return row.id == perch.id; });
    if (!perch.present) {
      // Its messages wait in two places: its spool here and the hub's stream.
      if (offline_here != outcome.offline.end()) {
        offline_here->pending += perch.pending;
        continue;
      }
      if (request.online_only) continue;
    }
    if (request.live_only) continue;
    if (offline_here != outcome.offline.end() && perch.present) outcome.offline.erase(offline_here);
    PerchInfo row{.id = perch.id,
                  .pending = perch.pending,
                  .state = "remote",
                  .online = perch.present,
                  .is_live = perch.present,
                  .machine = perch.machine};
    (perch.present ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  for (auto* list : {&outcome.online, &outcome.offline}) {
    std::sort(list->begin(), list->end(),
              [](const PerchInfo& a, const PerchInfo& b) { return a.id < b.id; });
  }
}

}  // namespace

ListOutcome list_result(const fs::path& home, const ListRequest& request) {
  ListOutcome outcome;
  const fs::path kivery = kivery_dir(home);
  const auto perches =
      shown_perches(kivery, PerchSelection{.online_only = request.online_only,
                                           .live_only = request.live_only,
                                           .include_morviks = request.include_morviks});
  // An empty list would say that there are no perches, which nobody knows.
  if (!perches) fatal(perches.error());
  for (const auto& perch : *perches) {
    const auto& record = perch.record;
    PerchInfo row{.id = perch.dir.id,
                  .pending = pending_or_zero(perch.dir, kivery),
                  .state = record ? state_name(record->state) : "unknown",
                  .online = perch.online,
                  .is_live = record && record->state == PerchState::Live};
    (perch.online ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  add_hub_perches(home, request, outcome);
  return outcome;
}

ListOutcome list_result(bool online_only, bool live_only, bool include_morviks) {
  return list_result(qor_home(), ListRequest{.online_only = online_only,
                                             .live_only = live_only,
                                             .include_morviks = include_morviks});
}

}  // namespace kiv
