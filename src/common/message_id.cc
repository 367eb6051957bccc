#include "common/message_id.h"

#include <algorithm>
#include <array>

#include "common/environment.h"
#include "common/text.h"

namespace kiv {

std::string new_message_id() {
  std::array<unsigned char, 16> bytes;
  random_bytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool is_message_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string message_id_refusal(std::string_view text) {
  // Appended rather than added to a literal, which GCC 12 at -O3 takes for an overlapping copy.
  std::string refusal = "\"";
  refusal.append(lossy_utf8(text)).append("\" is not a message id (32 lowercase hex digits)");
  return refusal;
}

}  // namespace kiv
