#pragma once
// The list command: the perches under the kivery, split into online and offline, with each
// perch's state and its number of waiting messages, in ascending byte order of their ids.

#include "common/outcomes.h"

namespace kiv {

// online_only: leave out perches that are not online. live_only: only perches whose record is
// readable and in state live. include_morviks: show perches in state morvik too. A kivery that
// cannot be made or read is a fatal error; a spool that cannot be read shows 0 pending. Opening
// a listed perch's spool creates "spool.db" where it was missing.
ListOutcome list_result(bool online_only, bool live_only, bool include_morviks);

}  // namespace kiv
