#pragma once
// The list command: the perches under the kivery, split into online and offline, with each
// perch's state and its number of waiting messages, in ascending byte order of their ids.

#include <filesystem>

#include "common/outcomes.h"

namespace kiv {

struct ListRequest {
  bool online_only = false;      // leave out perches that are not online
  bool live_only = false;        // only perches whose record is readable and in state live
  bool include_morviks = false;  // show perches in state morvik too
};

// The perches of the kivery of `home` (found by the caller). A kivery that cannot be made or read
// is a fatal error; a spool that cannot be read shows 0 pending. Opening a listed perch's spool
// creates "spool.db" where it was missing.
ListOutcome list_result(const std::filesystem::path& home, const ListRequest& request);

// The same on the home of qor_home.
ListOutcome list_result(bool online_only, bool live_only, bool include_morviks);

}  // namespace kiv
