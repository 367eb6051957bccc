// kiv-hub's looks at the hub: the perches it knows, and the doctor's probe.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "common/hub_names.h"
#include "hub/hub_ops.h"
#include "hub/hub_store.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

// A clock further off than this shows a presence's "since" out of order with this machine's.
constexpr std::int64_t kSkewWarnMs = 2000;

Json parse_object(const std::string& text) {
  auto parsed = Json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// How long a list waits for all of a bucket's entries, within the 6 s that kiv gives its helper.
constexpr std::int64_t kGatherMs = 5000;

// The key and last value of every entry of a bucket (deleted and expired keys left out), in one
// pass: a watch hands over each key's last value and then says it has handed over them all.
// `values` false takes the keys alone.
struct Live {
  std::string key;
  Entry entry;
};
Result<std::vector<Live>, HubFault> live_entries(HubLink& link, Bucket& bucket, bool values) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  options.MetaOnly = !values;
  const std::string what = std::string("the entries of ") + kvStore_Bucket(bucket.store);
  kvWatcher* watcher = nullptr;
  natsStatus status = kvStore_WatchAll(&watcher, bucket.store, &options);
  if (status != NATS_OK) return unexpected(hub_fault(link, what, status));
  std::vector<Live> found;
  // The deadline is the whole pass's; each entry does not take a wait of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatherMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    kvEntry* entry = nullptr;
    status = left > 0 ? kvWatcher_Next(&entry, watcher, left) : NATS_TIMEOUT;
    if (status != NATS_OK || entry == nullptr) break;  // a null entry: all are handed over
    Live live{.key = kvEntry_Key(entry),
              .entry = {.revision = kvEntry_Revision(entry), .created_ns = kvEntry_Created(entry)}};
    if (values && kvEntry_ValueLen(entry) > 0) {
      live.entry.value.assign(static_cast<const char*>(kvEntry_Value(entry)),
                              static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    }
    kvEntry_Destroy(entry);
    found.push_back(std::move(live));
  }
  kvWatcher_Destroy(watcher);
  if (status != NATS_OK) return unexpected(hub_fault(link, what, status));
  return found;
}

// Messages waiting in the streams of `users`, by perch id. A user that may not look at another's
// stream sees none waiting there.
std::map<std::string, std::uint64_t> waiting_by_perch(HubLink& link,
                                                      const std::set<std::string>& users) {
  std::map<std::string, std::uint64_t> waiting;
  for (const auto& user : users) {
    const std::string stream = message_stream(user);
    const std::string filter = "kiv.msg." + hub_name(user) + ".>";
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Info.SubjectsFilter = filter.c_str();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, link.js, stream.c_str(), &options, &code) != NATS_OK) continue;
    if (const auto* subjects = info->State.Subjects) {
      for (int i = 0; i < subjects->Count; ++i) {
        // kiv.msg.<holder>.<perch>.<sender>
        std::string_view subject = subjects->List[i].Subject;
        subject.remove_prefix(std::min(subject.size(), filter.size() - 1));
        if (const auto id = id_of_hub_name(subject.substr(0, subject.find('.')))) {
          waiting[*id] += subjects->List[i].Msgs;
        }
      }
    }
    jsStreamInfo_Destroy(info);
  }
  return waiting;
}

}  // namespace

Result<Json, HubFault> hub_list(HubLink& link, const Json&) {
  Json perches = Json::array();
  auto directory = find_bucket(link, kDirectoryBucket);
  if (!directory) return unexpected(directory.error());
  if (!*directory) return Json{{"ok", true}, {"perches", perches}};
  auto known = live_entries(link, **directory, false);
  if (!known) return unexpected(known.error());
  std::set<std::string> ids;
  std::set<std::string> users;
  for (const auto& [key, ignored] : *known) {
    if (auto entry = parse_entry_key(key)) {
      ids.insert(entry->id);
      users.insert(entry->user);
    }
  }
  // Each perch's presence: of two users' live entries, the earlier made holds it.
  struct Held {
    std::uint64_t since = 0;
    Json presence;
  };
  std::map<std::string, Held> held;
  auto presence = find_bucket(link, kPresenceBucket);
  if (!presence) return unexpected(presence.error());
  if (*presence) {
    auto live = live_entries(link, **presence, true);
    if (!live) return unexpected(live.error());
    for (const auto& [key, entry] : *live) {
      const auto parsed = parse_entry_key(key);
      if (!parsed || !ids.contains(parsed->id)) continue;
      const std::uint64_t since = held_since(entry);
      auto [at, made] = held.try_emplace(parsed->id);
      if (made || since < at->second.since) at->second = {since, parse_object(entry.value)};
    }
  }
  const auto waiting = waiting_by_perch(link, users);
  std::map<std::string, std::set<std::string>> machine_ids;  // machine name -> its ids
  for (const auto& [id, entry] : held) {
    machine_ids[entry.presence.value("machine", "")].insert(entry.presence.value("machine_id", ""));
  }
  // std::set keeps the ids in byte order.
  for (const auto& id : ids) {
    const auto found = held.find(id);
    const Json none = Json::object();
    const Json& presence_of = found == held.end() ? none : found->second.presence;
    Json row = {{"id", id}, {"present", !presence_of.empty()}};
    if (!presence_of.empty()) {
      std::string machine = presence_of.value("machine", "");
      if (machine_ids[machine].size() > 1) {
        const std::string machine_id = presence_of.value("machine_id", "");
        machine.push_back('#');
        machine.append(machine_id, 0, std::min<std::size_t>(machine_id.size(), 4));
      }
      row["machine"] = machine;
      for (const char* key : {"activity", "since"}) {
        if (presence_of.contains(key) && presence_of[key].is_string()) row[key] = presence_of[key];
      }
    }
    if (const auto it = waiting.find(id); it != waiting.end()) row["pending"] = it->second;
    perches.push_back(std::move(row));
  }
  return Json{{"ok", true}, {"perches", perches}};
}

Result<Json, HubFault> hub_probe(HubLink& link, const Json& request) {
  Json rows = Json::array();
  char url[256] = "";
  (void)natsConnection_GetConnectedUrl(link.connection, url, sizeof url);
  rows.push_back({{"name", "hub"}, {"detail", std::string("reachable at ") + url}, {"ok", true}});
  rows.push_back({{"name", "hub auth"},
                  {"detail", link.user.empty() ? std::string("connected without a user name")
                                               : "authenticated as " + link.user},
                  {"ok", true}});
  jsAccountInfo* account = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetAccountInfo(&account, link.js, nullptr, &code);
  if (status != NATS_OK) {
    rows.push_back({{"name", "hub jetstream"},
                    {"detail", hub_fault(link, "JetStream", status, code).text},
                    {"ok", false}});
    return Json{{"ok", true}, {"rows", rows}};
  }
  rows.push_back({{"name", "hub jetstream"},
                  {"detail", "JetStream on: " + std::to_string(account->Streams) + " streams, " +
                                 std::to_string(account->Consumers) + " consumers"},
                  {"ok", true}});
  jsAccountInfo_Destroy(account);
  // The hub's clock, by when it stores an entry against this machine's clock at the middle of
  // the round trip. The entry is this home's own and goes with the presence bucket's minute.
  auto presence = make_bucket(link, kPresenceBucket);
  if (!presence) {
    rows.push_back({{"name", "hub clock"}, {"detail", presence.error().text}, {"ok", false}});
    return Json{{"ok", true}, {"rows", rows}};
  }
  // A key no perch has ("=clock-" is no hub name), under this user as its writes must be.
  const std::string key =
      "=clock-" + machine_id(request.value("home", ".")) + "." + hub_name(link.user);
  const auto before = std::chrono::system_clock::now();
  std::uint64_t revision = 0;
  natsStatus put = kvStore_PutString(&revision, presence->store, key.c_str(), "clock");
  const auto after = std::chrono::system_clock::now();
  auto entry = put == NATS_OK ? get_entry(link, *presence, key)
                              : Result<std::optional<Entry>, HubFault>(
                                    unexpected(hub_fault(link, "writing " + key, put)));
  if (!entry || !*entry) {
    rows.push_back(
        {{"name", "hub clock"},
         {"detail", entry ? std::string("the hub kept no clock entry") : entry.error().text},
         {"ok", false}});
    return Json{{"ok", true}, {"rows", rows}};
  }
  const auto middle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (before + (after - before) / 2).time_since_epoch())
                             .count();
  const std::int64_t skew_ms = ((*entry)->created_ns - middle_ns) / 1'000'000;
  const bool off = skew_ms > kSkewWarnMs || skew_ms < -kSkewWarnMs;
  rows.push_back({{"name", "hub clock"},
                  {"detail", "the hub's clock is " + std::to_string(skew_ms) +
                                 " ms from this machine's" + (off ? " (over 2 s)" : "")},
                  {"ok", !off},
                  {"warn", off}});
  (void)kvStore_Delete(presence->store, key.c_str());
  return Json{{"ok", true}, {"rows", rows}};
}

}  // namespace kiv
