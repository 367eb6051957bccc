#include "kiv/list.h"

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
  return outcome;
}

ListOutcome list_result(bool online_only, bool live_only, bool include_morviks) {
  return list_result(qor_home(), ListRequest{.online_only = online_only,
                                             .live_only = live_only,
                                             .include_morviks = include_morviks});
}

}  // namespace kiv
