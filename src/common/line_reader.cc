#include "common/line_reader.h"

#include <cstring>

namespace kiv {
namespace {

// A reader keeps the buffer of its lines between them, unless a large line made it large.
constexpr std::size_t kKeptCapacity = 1u << 20;

void empty_partial(LineReader& reader) {
  reader.partial.clear();
  if (reader.partial.capacity() > kKeptCapacity) reader.partial.shrink_to_fit();
}

}  // namespace

void feed_lines(LineReader& reader, std::string_view bytes,
                const std::function<void(const Line&)>& on_line) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t end =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
              : bytes.size();
    const std::string_view piece = bytes.substr(0, end);
    if (!reader.dropping) {
      if (reader.partial.size() + piece.size() > reader.limit) {
        empty_partial(reader);
        reader.dropping = true;
        on_line(Line{.text = {}, .too_long = true});
      } else if (found && reader.partial.empty()) {
        // The whole line is in this piece: handed on where it lies, without a copy.
        on_line(Line{.text = piece});
      } else {
        reader.partial.append(piece);
        if (found) {
          on_line(Line{.text = reader.partial});
          empty_partial(reader);
        }
      }
    }
    if (!found) return;
    reader.dropping = false;
    bytes.remove_prefix(end + 1);
  }
}

void finish_lines(LineReader& reader, const std::function<void(const Line&)>& on_line) {
  if (!reader.dropping && !reader.partial.empty()) on_line(Line{.text = reader.partial});
  empty_partial(reader);
  reader.dropping = false;
}

}  // namespace kiv
