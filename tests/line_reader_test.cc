#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

// What a stream reads as, fed in pieces of `piece` bytes: each line's text, "<too long>" for a
// line past the limit.
std::vector<std::string> lines_of(std::string_view stream, std::size_t limit, std::size_t piece) {
  LineReader reader;
  reader.limit = limit;
  std::vector<std::string> lines;
  const auto on_line = [&](const Line& line) {
    lines.push_back(line.too_long ? std::string("<too long>") : std::string(line.text));
  };
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    feed_lines(reader, stream.substr(at, piece), on_line);
  }
  finish_lines(reader, on_line);
  return lines;
}

TEST(LineReaderTest, SplitsLinesAndRefusesLongOnesWhateverThePieces) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nbb\n", {"a", "bb"}},
      {"a\n\nb", {"a", "", "b"}},  // an empty line, and a last line without a line feed
      {"a\r\n", {"a\r"}},          // a carriage return is the line's own
      {"12345\n123456\n1\n", {"12345", "<too long>", "1"}},  // limit 5: exactly 5 is a line
      {"1234567890123\nok\n", {"<too long>", "ok"}},  // dropped up to its line feed, reported once
      {"123456", {"<too long>"}},                     // at the end, too
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 2u, 3u, 7u, 100u}) {
      EXPECT_EQ(lines_of(c.stream, 5, piece), c.lines) << c.stream << " in pieces of " << piece;
    }
  }
}

TEST(LineReaderTest, ALongLineIsReportedWhenItPassesTheLimitNotAtItsEnd) {
  LineReader reader;
  reader.limit = 4;
  int reports = 0;
  const auto on_line = [&](const Line& line) { reports += line.too_long ? 1 : 0; };
  feed_lines(reader, "12345", on_line);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(reader.partial.empty());  // nothing of it is held
  feed_lines(reader, std::string(1000, 'x'), on_line);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(reader.partial.empty());
}

}  // namespace
}  // namespace kiv
