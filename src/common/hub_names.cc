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

std::string message_subject(std::string_view id, std::string_view sender_user) {
  return "kiv.msg." + hub_name(id) + "." + hub_name(sender_user);
}

std::string message_filter(std::string_view id) {
  return "kiv.msg." + hub_name(id) + ".*";
}

std::string consumer_name(std::string_view id) {
  return hub_name(id);
}

}  // namespace kiv
