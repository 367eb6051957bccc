#pragma once
// Splits a stream of bytes into lines that end in a line feed, as they arrive in pieces of any
// size, holding at most a set number of bytes of any one line: a line that grows past the limit
// is reported at once and its remaining bytes are dropped up to its line feed, never held.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

struct LineReader {
  std::size_t limit = 0;  // the most bytes a line may hold, its line feed not counted
  std::string partial;    // the current line's bytes so far
  bool dropping = false;  // the current line passed the limit: its bytes are dropped
};

// One line found: its bytes without the line feed (a carriage return before it is kept), or,
// with too_long, a line that passed the limit (text empty; reported once, when it passes).
struct Line {
  std::string_view text;
  bool too_long = false;
};

// Feeds the next bytes of the stream; `on_line` gets each line as it becomes whole, in order.
// The text it is given lives only for that call.
void feed_lines(LineReader& reader, std::string_view bytes,
                const std::function<void(const Line&)>& on_line);

// The stream has ended: a last line without a line feed is given as a line (an overlong one has
// already been reported). The reader is then empty again.
void finish_lines(LineReader& reader, const std::function<void(const Line&)>& on_line);

}  // namespace kiv
