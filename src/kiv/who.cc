#include "kiv/who.h"

#include <algorithm>

#include "common/activity.h"
#include "common/fatal.h"
#include "common/home.h"
#include "common/hub.h"
#include "common/perch.h"

namespace kiv {
namespace {

// With a hub, the perches it knows that no join here holds, as list shows them: with what the
// session of a join on another machine does, by its presence, and that machine.
void add_hub_perches(const std::filesystem::path& home, WhoOutcome& outcome) {
  auto settings = hub_settings_from_environment();
  if (!settings) fatal(settings.error());
  if (!*settings) return;
  auto perches = hub_perches(**settings, home);
  if (!perches) fatal(perches.error());
  const auto find = [](std::vector<PerchActivityInfo>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PerchActivityInfo& row) { return row.id == id; });
  };
  for (const auto& perch : *perches) {
    if (find(outcome.online, perch.id) != outcome.online.end()) continue;
    const auto offline_here = find(outcome.offline, perch.id);
    if (!perch.present && offline_here != outcome.offline.end()) continue;
    if (offline_here != outcome.offline.end()) outcome.offline.erase(offline_here);
    PerchActivityInfo row{.id = perch.id,
                          .activity = perch.present ? perch.activity : std::nullopt,
                          .since = perch.present ? perch.since : std::nullopt,
                          .machine = perch.machine};
    (perch.present ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  for (auto* list : {&outcome.online, &outcome.offline}) {
    std::sort(list->begin(), list->end(),
              [](const PerchActivityInfo& a, const PerchActivityInfo& b) { return a.id < b.id; });
  }
}

}  // namespace

WhoOutcome who_result(const std::filesystem::path& home) {
  WhoOutcome outcome;
  const auto perches = shown_perches(kivery_dir(home), PerchSelection{});
  // An empty outcome would say that there are no perches, which nobody knows.
  if (!perches) fatal(perches.error());
  for (const auto& perch : *perches) {
    PerchActivityInfo row{.id = perch.dir.id, .activity = std::nullopt, .since = std::nullopt};
    if (const auto activity = read_activity(perch.dir.path)) {
      row.activity = activity_name(activity->activity);
      row.since = activity->since;
    }
    (perch.online ? outcome.online : outcome.offline).push_back(std::move(row));
  }
  add_hub_perches(home, outcome);
  return outcome;
}

}  // namespace kiv
