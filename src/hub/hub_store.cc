#include "hub/hub_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/environment.h"
#include "common/file_system.h"
#include "common/hub_names.h"

namespace kiv {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

int replicas(const HubLink& link) {
  return std::clamp(link.nodes, 1, 3);
}

bool not_found(natsStatus status, jsErrCode code) {
  return status == NATS_NOT_FOUND || code == JSStreamNotFoundErr;
}

// The file storage that the account's streams have set aside (their limits on every replica),
// or none when the hub does not list them to this user.
std::optional<std::int64_t> reserved_storage(HubLink& link) {
  jsStreamInfoList* list = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_Streams(&list, link.js, nullptr, &code) != NATS_OK) return std::nullopt;
  std::int64_t reserved = 0;
  for (int i = 0; i < list->Count; ++i) {
    const jsStreamConfig* config = list->List[i]->Config;
    if (config && config->Storage == js_FileStorage && config->MaxBytes > 0) {
      reserved += config->MaxBytes * std::max<std::int64_t>(config->Replicas, 1);
    }
  }
  jsStreamInfoList_Destroy(list);
  return reserved;
}

// How much a new user's stream asks for: kUserStreamBytes, or less where the account's JetStream
// limits allow less. A stream's whole limit is set aside when it is made (and a stream that does
// not fit is refused), while the buckets take their room as they fill: of the storage that no
// stream has set aside yet, a stream takes at most half, so that the buckets (and the streams of
// users still to come) find room even when it is full.
std::int64_t stream_bytes(HubLink& link, int copies) {
  std::int64_t bytes = kUserStreamBytes;
  jsAccountInfo* account = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetAccountInfo(&account, link.js, nullptr, &code) != NATS_OK) return bytes;
  // An account with limits by replication has them in the tier of this stream's (R1 to R3).
  jsAccountLimits limits = account->Limits;
  const char tier[] = {'R', static_cast<char>('0' + copies), '\0'};
  for (int i = 0; i < account->TiersLen; ++i) {
    const jsTier* t = account->Tiers[i];
    if (t && t->Name && std::string_view(t->Name) == tier) limits = t->Limits;
  }
  jsAccountInfo_Destroy(account);
  if (limits.StoreMaxStreamBytes > 0) bytes = std::min(bytes, limits.StoreMaxStreamBytes);
  if (limits.MaxStore > 0) {
    const std::int64_t unreserved = limits.MaxStore - reserved_storage(link).value_or(0);
    // An account with no room left refuses the stream in its own words.
    if (unreserved / 2 / copies > 0) bytes = std::min(bytes, unreserved / 2 / copies);
  }
  return bytes;
}

}  // namespace

bool leaderless(natsStatus status, jsErrCode code) {
  return status == NATS_TIMEOUT || status == NATS_CONNECTION_DISCONNECTED ||
         code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr ||
         code == JSStreamOfflineErr || code == JSClusterNoPeersErr;
}

bool unwritable(natsStatus status, jsErrCode code) {
  return status == NATS_NO_RESPONDERS || leaderless(status, code);
}

Result<std::optional<Bucket>, HubFault> find_bucket(HubLink& link, const char* name) {
  Bucket bucket;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = while_leaderless(
      link,
      [&](jsErrCode*) {
        bucket.store = nullptr;
        return js_KeyValue(&bucket.store, link.js, name);
      },
      &code);
  if (status == NATS_OK) return std::optional<Bucket>(std::move(bucket));
  bucket.store = nullptr;
  if (status == NATS_NOT_FOUND) return std::optional<Bucket>{};
  return unexpected(hub_fault(link, std::string("the bucket ") + name, status));
}

Result<Bucket, HubFault> make_bucket(HubLink& link, const char* name) {
  auto found = find_bucket(link, name);
  if (!found) return unexpected(found.error());
  if (*found) return std::move(**found);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name;
  config.History = 1;
  config.StorageType = js_FileStorage;
  config.Replicas = replicas(link);
  if (std::string_view(name) == kPresenceBucket)
    config.TTL = kPresenceLifeSeconds * kNanosPerSecond;
  Bucket bucket;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = while_leaderless(
      link,
      [&](jsErrCode*) {
        bucket.store = nullptr;
        return js_CreateKeyValue(&bucket.store, link.js, &config);
      },
      &code);
  if (status != NATS_OK) {
    bucket.store = nullptr;
    return unexpected(hub_fault(link, std::string("making the bucket ") + name, status));
  }
  return bucket;
}

Result<void, HubFault> make_message_stream(HubLink& link, const std::string& user) {
  const std::string name = message_stream(user);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = while_leaderless(
      link,
      [&](jsErrCode* c) {
        info = nullptr;
        return js_GetStreamInfo(&info, link.js, name.c_str(), nullptr, c);
      },
      &code);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  if (!not_found(status, code)) {
    return unexpected(hub_fault(link, "the message stream", status, code));
  }
  const std::string caught = "kiv.msg." + hub_name(user) + ".>";
  const char* subjects[] = {caught.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_WorkQueuePolicy;
  config.Discard = js_DiscardNew;
  config.Storage = js_FileStorage;
  config.Replicas = replicas(link);
  config.MaxBytes = stream_bytes(link, replicas(link));
  config.MaxMsgSize = (16 << 20) + (64 << 10);
  config.Duplicates = 120 * kNanosPerSecond;
  status = while_leaderless(
      link,
      [&](jsErrCode* c) {
        info = nullptr;
        return js_AddStream(&info, link.js, &config, nullptr, c);
      },
      &code);
  if (status == NATS_OK || code == JSStreamNameExistErr) {
    if (info) jsStreamInfo_Destroy(info);
    return {};
  }
  return unexpected(hub_fault(link, "making the message stream", status, code));
}

Result<std::optional<Entry>, HubFault> get_entry(HubLink& link, Bucket& bucket,
                                                 const std::string& key) {
  kvEntry* entry = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = while_leaderless(
      link,
      [&](jsErrCode*) {
        entry = nullptr;
        return kvStore_Get(&entry, bucket.store, key.c_str());
      },
      &code);
  if (status == NATS_NOT_FOUND) return std::optional<Entry>{};
  if (status != NATS_OK) return unexpected(hub_fault(link, "reading " + key, status));
  Entry found{.value = std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                   static_cast<std::size_t>(kvEntry_ValueLen(entry))),
              .revision = kvEntry_Revision(entry),
              .created_ns = kvEntry_Created(entry)};
  kvEntry_Destroy(entry);
  return std::optional<Entry>(std::move(found));
}

std::uint64_t held_since(const Entry& entry) {
  const auto value = nlohmann::json::parse(entry.value, nullptr, false);
  if (value.is_object()) {
    if (const auto held = value.find("held"); held != value.end() && held->is_number_unsigned()) {
      return held->get<std::uint64_t>();
    }
  }
  return entry.revision;
}

Result<std::optional<LastEntry>, HubFault> read_last(HubLink& link, const char* name,
                                                     const std::string& keys) {
  const std::string stream = std::string("KV_") + name;
  const std::string prefix = std::string("$KV.") + name + ".";
  const std::string subject = prefix + keys;
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = while_leaderless(
      link,
      [&](jsErrCode* c) {
        message = nullptr;
        return js_GetLastMsg(&message, link.js, stream.c_str(), subject.c_str(), nullptr, c);
      },
      &code);
  if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr || code == JSStreamNotFoundErr) {
    return std::optional<LastEntry>{};
  }
  if (status != NATS_OK) return unexpected(hub_fault(link, "reading " + keys, status, code));
  LastEntry last;
  std::string_view found = natsMsg_GetSubject(message);
  if (found.starts_with(prefix)) found.remove_prefix(prefix.size());
  last.key = std::string(found);
  // A deletion leaves a marker as the key's last message.
  const char* operation = nullptr;
  const bool deleted = natsMsgHeader_Get(message, "KV-Operation", &operation) == NATS_OK &&
                       operation != nullptr && std::string_view(operation) != "PUT";
  if (!deleted) {
    last.value = std::string(natsMsg_GetData(message),
                             static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  }
  natsMsg_Destroy(message);
  return std::optional<LastEntry>(std::move(last));
}

Result<std::vector<std::string>, HubFault> keys_matching(HubLink& link, const char* name,
                                                         const std::string& keys) {
  const std::string stream = std::string("KV_") + name;
  const std::string prefix = std::string("$KV.") + name + ".";
  const std::string filter = prefix + keys;
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Info.SubjectsFilter = filter.c_str();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = while_leaderless(
      link,
      [&](jsErrCode* c) {
        info = nullptr;
        return js_GetStreamInfo(&info, link.js, stream.c_str(), &options, c);
      },
      &code);
  std::vector<std::string> found;
  if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return found;
  if (status != NATS_OK) return unexpected(hub_fault(link, "the keys " + keys, status, code));
  if (const auto* subjects = info->State.Subjects) {
    for (int i = 0; i < subjects->Count; ++i) {
      std::string_view subject = subjects->List[i].Subject;
      if (subject.starts_with(prefix)) found.emplace_back(subject.substr(prefix.size()));
    }
  }
  jsStreamInfo_Destroy(info);
  return found;
}

Result<std::optional<Holder>, HubFault> find_holder(HubLink& link, std::string_view id) {
  const std::string keys = hub_name(id) + ".*";
  auto present = read_last(link, kPresenceBucket, keys);
  if (!present) return unexpected(present.error());
  if (*present && (*present)->value) {
    if (auto key = parse_entry_key((*present)->key)) {
      return std::optional<Holder>(Holder{.user = std::move(key->user), .present = true});
    }
  }
  auto known = read_last(link, kDirectoryBucket, keys);
  if (!known) return unexpected(known.error());
  if (!*known) return std::optional<Holder>{};
  auto key = parse_entry_key((*known)->key);
  if (!key) return std::optional<Holder>{};
  Holder holder{.user = std::move(key->user)};
  // The last presence entry is a deletion of another user's (one that found the perch held and
  // withdrew): the holder's own entry may still be there.
  if (*present) {
    const auto withdrawn = parse_entry_key((*present)->key);
    if (withdrawn && withdrawn->user != holder.user) {
      auto own = read_last(link, kPresenceBucket, entry_key(id, holder.user));
      if (!own) return unexpected(own.error());
      holder.present = *own && (*own)->value;
    }
  }
  return std::optional<Holder>(std::move(holder));
}

std::string machine_id(const std::filesystem::path& home) {
  const auto file = home / "hub-machine";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() == 16) return text;
    unsigned char bytes[8];
    random_bytes(bytes, sizeof bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
      id += kDigits[b >> 4];
      id += kDigits[b & 0xf];
    }
    // Of two helpers that make it at once, the first one's stands.
    if (write_new_file(file, id + "\n", FileSync::Durable)) return id;
  }
  return "0000000000000000";
}

}  // namespace kiv
