#pragma once
// What kiv-hub does for one request of kiv (common/hub.h): each takes the request's JSON object
// and the connection, and returns the answer's JSON object ({"ok":true,...}) or the fault.

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "hub/hub_link.h"

namespace kiv {

// {"op":"send","target","sender","body","message_id","in_reply_to"} -> {"result":"unknown" |
// "empty" | "present" | "absent"}, present or absent as the perch's presence was before the
// message went. Published with the message id as the stream's deduplication id, and while the
// stream has no leader published again with the same id for up to 15 s.
Result<nlohmann::json, HubFault> hub_send(HubLink& link, const nlohmann::json& request);

// {"op":"perches"} -> {"perches":[{"id","present","machine","activity","since","pending"}]}.
Result<nlohmann::json, HubFault> hub_list(HubLink& link, const nlohmann::json& request);

// {"op":"probe"} -> {"rows":[{"name","detail","ok","warn"}]}: authenticated, JetStream, clock.
Result<nlohmann::json, HubFault> hub_probe(HubLink& link, const nlohmann::json& request);

// {"op":"join","home","id","perch"}: holds the perch on the hub for a join of this machine and
// takes its messages into the perch's spool, until standard input ends. Answers
// {"ok":true,"held":true} once the perch is held (or the fault: another machine's join holds it,
// naming that machine), then runs; leaving in order takes its presence away at once. Returns the
// exit status.
int hub_join(HubLink& link, const nlohmann::json& request);

}  // namespace kiv
