#include "common/inbox_files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kTakenMark = ".msg.taken-";

bool is_regular_file_not_link(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// What follows ".msg.taken-" in the name of a file this process takes: its pid and, after a
// "-", its process identity in characters every file system allows.
std::string file_safe_identity(std::uint32_t pid) {
  std::string identity = process_identity(pid).value_or("");
  for (char& c : identity) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '.';
  }
  return identity;
}

std::string taken_tag() {
  static const std::string tag = [] {
    const std::string identity = file_safe_identity(current_pid());
    return std::to_string(current_pid()) + (identity.empty() ? "" : "-" + identity);
  }();
  return tag;
}

// Whether the reader that took a file (named by its tag) still runs: its pid, and its identity
// when the name holds one, so that a later process with the same pid does not hold the file.
bool taker_runs(std::string_view tag) {
  const std::string_view digits = tag.substr(0, tag.find('-'));
  if (digits.size() > 10) return false;
  const auto pid = parse_decimal(digits, 0xFFFFFFFFu);
  if (!pid) return false;
  if (digits.size() == tag.size()) return is_pid_alive(static_cast<std::uint32_t>(*pid));
  const std::string identity = file_safe_identity(static_cast<std::uint32_t>(*pid));
  return !identity.empty() && tag.substr(digits.size() + 1) == identity;
}

}  // namespace

InboxMessage spooled_inbox_message(const SpooledMessage& row) {
  // A queued row's time is made only for a row without an arrival.
  std::string received_at =
      row.received_at ? *row.received_at
                      : utc_timestamp_millis(std::chrono::system_clock::time_point(
                            std::chrono::seconds(static_cast<std::int64_t>(row.created_at))));
  return InboxMessage{row.from_id, row.body, std::move(received_at),
                      row.via_tcp ? Via::Tcp : Via::Spool, row.refs};
}

std::optional<InboxMessage> parse_message_json(std::string_view text) {
  const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const char* key : {"from", "body", "received_at", "via"}) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
  }
  const auto& via = json.at("via").get_ref<const std::string&>();
  if (via != "tcp" && via != "spool") return std::nullopt;
  // Ids are read when they are well formed; a file without one (another receiver's) gets a new
  // id for this reading.
  MessageRefs refs;
  for (auto [key, field] :
       {std::pair{"message_id", &refs.message_id}, std::pair{"in_reply_to", &refs.in_reply_to}}) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string() && is_message_id(it->get_ref<const std::string&>())) {
      *field = it->get<std::string>();
    }
  }
  if (refs.message_id.empty()) refs.message_id = new_message_id();
  return InboxMessage{json.at("from").get<std::string>(), json.at("body").get<std::string>(),
                      json.at("received_at").get<std::string>(),
                      via == "tcp" ? Via::Tcp : Via::Spool, std::move(refs)};
}

std::size_t recover_staged_messages(const fs::path& inbox) {
  std::error_code ec;
  if (fs::symlink_status(inbox, ec).type() != fs::file_type::directory) return 0;
  std::vector<fs::path> parts;
  for (const auto& entry : list_directory(inbox).value_or(std::vector<fs::directory_entry>{})) {
    const std::string name = path_text(entry.path().filename());
    if (name.starts_with(".") && name.ends_with(kPartSuffix) && is_regular_file_not_link(entry)) {
      parts.push_back(entry.path());
    }
  }
  std::size_t published = 0;
  for (const auto& part : parts) {
    const auto text = read_file(part);
    if (text && parse_message_json(*text)) {
      const std::string name = path_text(part.filename());
      const std::string stem = name.substr(1, name.size() - 1 - kPartSuffix.size());
      if (rename_replacing(part, inbox / utf8_path(stem + ".msg"))) ++published;
    } else {
      std::error_code remove_ec;
      fs::remove(part, remove_ec);
    }
  }
  if (published > 0) (void)sync_directory(inbox);
  return published;
}

InboxListing list_messages(const fs::path& inbox) {
  InboxListing listing;
  std::error_code ec;
  // A linked inbox may lead out of the home; its files are not the perch's to take.
  if (fs::symlink_status(inbox, ec).type() != fs::file_type::directory) return listing;
  for (const auto& entry : list_directory(inbox).value_or(std::vector<fs::directory_entry>{})) {
    if (!is_regular_file_not_link(entry)) continue;
    const std::string name = path_text(entry.path().filename());
    std::string message_name;
    if (entry.path().extension() == ".msg") {
      message_name = name;
    } else if (const auto mark = name.find(kTakenMark);
               name.starts_with(".") && mark != std::string::npos &&
               !taker_runs(std::string_view(name).substr(mark + kTakenMark.size()))) {
      message_name = name.substr(1, mark + 3);
    } else {
      continue;
    }
    const auto text = read_file(entry.path());
    auto message = text ? parse_message_json(*text) : std::nullopt;
    if (!message) {
      listing.unreadable.push_back(name);
      continue;
    }
    listing.files.push_back(InboxFile{entry.path(), message_name, std::move(*message)});
  }
  std::sort(listing.files.begin(), listing.files.end(),
            [](const InboxFile& a, const InboxFile& b) { return a.name < b.name; });
  std::sort(listing.unreadable.begin(), listing.unreadable.end());
  return listing;
}

Result<std::optional<fs::path>, std::string> take_message_file(const InboxFile& file) {
  const fs::path taken =
      file.path.parent_path() / utf8_path("." + file.name + ".taken-" + taken_tag());
  if (auto claimed = claim_file(file.path, taken); !claimed) {
    // Gone: another reader was first. Still there: this reader may not take it.
    if (!entry_exists(file.path)) return std::optional<fs::path>();
    return unexpected("cannot take " + path_text(file.path) + ": " + claimed.error());
  }
  return std::optional<fs::path>(taken);
}

Result<void, std::string> release_taken_file(const fs::path& taken) {
  const std::string name = path_text(taken.filename());
  const auto mark = name.find(kTakenMark);
  if (!name.starts_with(".") || mark == std::string::npos) {
    return unexpected("not a taken inbox file: " + path_text(taken));
  }
  const fs::path message = taken.parent_path() / utf8_path(name.substr(1, mark + 3));
  if (auto renamed = rename_replacing(taken, message); !renamed) {
    return unexpected("cannot give back " + path_text(message) + ": " + renamed.error());
  }
  return {};
}

void remove_taken_file(const fs::path& taken) {
  std::error_code ec;
  fs::remove(taken, ec);
}

}  // namespace kiv
