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

// The keys of a bucket; none when it has no keys.
Result<std::vector<std::string>, HubFault> bucket_keys(HubLink& link, Bucket& bucket) {
  kvKeysList list{};
  const natsStatus status = kvStore_Keys(&list, bucket.store, nullptr);
  if (status == NATS_NOT_FOUND) return std::vector<std::string>{};
  if (status != NATS_OK) return unexpected(hub_fault(link, "the directory's keys", status));
  std::vector<std::string> keys(list.Keys, list.Keys + list.Count);
  kvKeysList_Destroy(&list);
  return keys;
}

// Messages waiting in the stream, by perch hub name.
std::map<std::string, std::uint64_t> waiting_by_perch(HubLink& link) {
  std::map<std::string, std::uint64_t> waiting;
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Info.SubjectsFilter = "kiv.msg.>";
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&info, link.js, kMessageStream, &options, &code) != NATS_OK) return waiting;
  if (const auto* subjects = info->State.Subjects) {
    for (int i = 0; i < subjects->Count; ++i) {
      std::string_view subject = subjects->List[i].Subject;
      subject.remove_prefix(std::min(subject.size(), std::string_view("kiv.msg.").size()));
      waiting[std::string(subject.substr(0, subject.find('.')))] += subjects->List[i].Msgs;
    }
  }
  jsStreamInfo_Destroy(info);
  return waiting;
}

}  // namespace

Result<Json, HubFault> hub_list(HubLink& link, const Json&) {
  Json perches = Json::array();
  auto directory = find_bucket(link, kDirectoryBucket);
  if (!directory) return unexpected(directory.error());
  if (!*directory) return Json{{"ok", true}, {"perches", perches}};
  auto keys = bucket_keys(link, **directory);
  if (!keys) return unexpected(keys.error());
  auto presence = find_bucket(link, kPresenceBucket);
  if (!presence) return unexpected(presence.error());
  const auto waiting = waiting_by_perch(link);
  struct Found {
    std::string id;
    Json presence;
  };
  std::vector<Found> found;
  std::map<std::string, std::set<std::string>> machine_ids;  // machine name -> its ids
  for (const auto& key : *keys) {
    const auto id = id_of_hub_name(key);
    if (!id) continue;
    Found perch{.id = *id, .presence = Json::object()};
    if (*presence) {
      auto entry = get_entry(link, **presence, key);
      if (!entry) return unexpected(entry.error());
      if (*entry) perch.presence = parse_object((*entry)->value);
    }
    if (!perch.presence.empty()) {
      machine_ids[perch.presence.value("machine", "")].insert(
          perch.presence.value("machine_id", ""));
    }
    found.push_back(std::move(perch));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.id < b.id; });
  for (const auto& perch : found) {
    Json row = {{"id", perch.id}, {"present", !perch.presence.empty()}};
    if (!perch.presence.empty()) {
      std::string machine = perch.presence.value("machine", "");
      if (machine_ids[machine].size() > 1) {
        const std::string id = perch.presence.value("machine_id", "");
        machine.push_back('#');
        machine.append(id, 0, std::min<std::size_t>(id.size(), 4));
      }
      row["machine"] = machine;
      for (const char* key : {"activity", "since"}) {
        if (perch.presence.contains(key) && perch.presence[key].is_string()) {
          row[key] = perch.presence[key];
        }
      }
    }
    if (const auto it = waiting.find(hub_name(perch.id)); it != waiting.end()) {
      row["pending"] = it->second;
    }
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
  const std::string key = "clock." + machine_id(request.value("home", "."));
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
