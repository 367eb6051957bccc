#pragma once
// The hub as a way a message reaches a perch on another machine, and what kiv asks of it. kiv
// does not speak NATS itself: the hub helper (kiv-hub, a program beside kiv that the NATS client
// library is linked into) does, and kiv starts it only when a hub is set (hub_settings.h), so
// that kiv without a hub loads nothing more and runs nothing more. kiv writes one request as a
// JSON line to the helper's standard input and reads its answers as JSON lines.
//
// Every error text names the hub (KIV_HUB as given) and what went wrong: that it cannot be
// reached (within 2 s), or that it refused the credentials or a permission.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_signal.h"
#include "common/delivery.h"
#include "common/hub_settings.h"
#include "common/message_id.h"
#include "common/piped_child.h"
#include "common/result.h"

namespace kiv {

// The helper's program: kiv-hub in the directory of this process's program.
std::filesystem::path hub_helper_path();

// What the hub did with a message.
enum class HubSend {
  Unknown,  // the hub has never seen the id: nothing was published
  Empty,    // the hub knows the id, but the body is empty: nothing was published
  Present,  // stored in the hub's stream, and a join holds the perch now
  Absent,   // stored in the hub's stream, and no join holds it: it waits there
};

struct HubMessage {
  std::string target = {};
  std::string sender = {};
  std::string body = {};  // trimmed UTF-8
  MessageRefs refs = {};  // message_id never empty: the hub's deduplication id
};

// Offers the message to the hub: published on the target's subject when the hub knows the
// target, each outcome only once the stream has acknowledged it.
Result<HubSend, std::string> send_through_hub(const HubSettings& settings,
                                              const std::filesystem::path& home,
                                              const HubMessage& message);

// Routing with a hub: a message goes on this machine when a join here holds its target (Live)
// or the hub does not know the target; otherwise through the hub. None when no hub is set, the
// target is Live here, or the hub does not know it: the caller delivers here as before.
// Otherwise how it went: Live (stored in the hub's stream, and a join holds the perch), Waiting
// (stored there; it waits for its perch's next join) or EmptyMessage (nothing published). The
// error when the settings are refused or the hub cannot take the message: never a quiet fall back
// to this machine.
Result<std::optional<Addressing>, std::string> offer_to_hub(const std::filesystem::path& home,
                                                            const CheckedMessage& message);

// A perch the hub knows: every id it has seen, with the machine of its join while one holds it.
struct HubPerch {
  std::string id = {};
  bool present = false;
  std::string machine = {};  // present only: the holder's machine, told apart as hub_perches says
  std::optional<std::string> activity = {};
  std::optional<std::string> since = {};
  std::uint64_t pending = 0;  // messages waiting for it in the hub's stream
};

// The perches of the hub's directory, in byte order of their ids. Two machines that bear one
// name are shown as "name#id", id the first hex digits of each one's machine id (the random id
// that each home keeps for the hub).
Result<std::vector<HubPerch>, std::string> hub_perches(const HubSettings& settings,
                                                       const std::filesystem::path& home);

// A join's hold of its perch on the hub: the helper, which holds the perch's id there for this
// machine (no join of another machine can hold it meanwhile), keeps its presence fresh and takes
// its messages into its spool here, each stored before the hub is told it was taken.
struct HubHold {
  PipedChild helper;
  std::string shown;  // "the hub <KIV_HUB>"
  // What the hold is of, so that keep_hub_hold can make it again.
  std::filesystem::path home = {};
  std::string id = {};
  std::filesystem::path perch = {};
};

// With no hub set, none. Otherwise the hold, once the helper says it holds the perch; the error
// when the settings are refused, the hub cannot be reached, or a join of another machine holds
// the perch (naming that machine), or when `cancel` (may be null) is raised meanwhile (the
// helper is then let go as leave_hub does).
Result<std::optional<HubHold>, std::string> hold_on_hub(const std::filesystem::path& home,
                                                        std::string_view id,
                                                        const std::filesystem::path& perch,
                                                        const CancelSignal* cancel = nullptr);

// A join's watch over its hold while it runs, until `stop` is raised (the hold is then let go
// with leave_hub). A helper that ends by itself (killed, crashed, or left by a hub that gave the
// perch to another machine) is said through `note` at once and started again, at once and then
// after 0.5, 1, 2 and 4 s while it cannot hold the perch; one that held it for a minute counts
// as started afresh. The new helper's consumer takes what waited in the hub meanwhile, and the
// spool stores no message twice. The error, naming the hub, when it could not be started again:
// the perch's messages through the hub would then wait unseen.
Result<void, std::string> keep_hub_hold(HubHold& hold, const CancelSignal& stop,
                                        const std::function<void(const std::string&)>& note);

// Lets the hold go in order: the perch's presence goes at once, and what the helper took is in
// the spool. Waits up to 5 s for the helper, then ends it. Nothing when the helper has gone.
void leave_hub(HubHold& hold);

// The doctor's look at the hub: one line per finding, with whether it failed.
struct HubProbeRow {
  std::string name = {};  // "hub", "hub auth", "hub jetstream", "hub clock"
  std::string detail = {};
  bool ok = false;
  bool warn = false;  // a finding that is no failure (a clock a little off)
};
std::vector<HubProbeRow> probe_hub(const HubSettings& settings, const std::filesystem::path& home);

}  // namespace kiv
