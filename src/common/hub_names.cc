#include "common/hub_names.h"

namespace kiv {
namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hub_name(std::string_view id) {
  bool all_plain = !id.empty();
  for (char c : id) all_plain = all_plain && plain(c);
  if (all_plain) return std::string(id);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "=";
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xf];
  }
  return name;
}

std::optional<std::string> id_of_hub_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (!name.starts_with('=')) {
    for (char c : name) {
      if (!plain(c)) return std::nullopt;
    }
    return std::string(name);
  }
  name.remove_prefix(1);
  if (name.size() % 2 != 0) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < name.size(); i += 2) {
    const int high = hex_value(name[i]), low = hex_value(name[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id += static_cast<char>(high * 16 + low);
  }
  // A plain id has one name only: its own.
  if (std::string_view(hub_name(id)).substr(1) != name) return std::nullopt;
  return id;
}

std::string message_subject(std::string_view holder, std::string_view id, std::string_view sender) {
  return "kiv.msg." + hub_name(holder) + "." + hub_name(id) + "." + hub_name(sender);
}

std::string message_filter(std::string_view holder, std::string_view id) {
  return "kiv.msg." + hub_name(holder) + "." + hub_name(id) + ".*";
}

std::string message_stream(std::string_view holder) {
  return "KIV_MSG_" + hub_name(holder);
}

std::string consumer_name(std::string_view id) {
  return hub_name(id);
}

std::string inbox_prefix(std::string_view user) {
  return "_INBOX_" + hub_name(user);
}

std::string entry_key(std::string_view id, std::string_view user) {
  return hub_name(id) + "." + hub_name(user);
}

std::optional<EntryKey> parse_entry_key(std::string_view key) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto id = id_of_hub_name(key.substr(0, dot));
  auto user = id_of_hub_name(key.substr(dot + 1));
  if (!id || !user) return std::nullopt;
  return EntryKey{std::move(*id), std::move(*user)};
}

std::optional<std::string> sender_of_subject(std::string_view subject) {
  if (!subject.starts_with("kiv.msg.")) return std::nullopt;
  subject.remove_prefix(8);
  int tokens = 1;
  for (char c : subject) tokens += c == '.';
  if (tokens != 3) return std::nullopt;
  return id_of_hub_name(subject.substr(subject.rfind('.') + 1));
}

}  // namespace kiv
