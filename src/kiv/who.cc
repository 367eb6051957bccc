#include "kiv/who.h"

#include "common/activity.h"
#include "common/fatal.h"
#include "common/home.h"
#include "common/perch.h"

namespace kiv {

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
  return outcome;
}

}  // namespace kiv
