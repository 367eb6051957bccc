/*
 * Checks the text helpers with tables of inputs and exact expected results: UTF-8 validation and
 * repair, Unicode trimming, bounded decimal parsing and path conversion. The table loops stream
 * the input into the failure message, so a failing row can be told from its neighbours. Non-ASCII
 * input is spelled as byte escapes, so it does not depend on the source file's encoding.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kiv {
namespace {

TEST(Text, Utf8Validity) {
  // Some literals are split after an escape because a hex digit follows: "\xFFb" would be read as
  // one escape, not as the byte FF and then b.
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x86\x92\xF0\x9F\x90\xA6", true, "\xC3\xA9\xE2\x86\x92\xF0\x9F\x90\xA6"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x86", false, "\xEF\xBF\xBD"},                   // truncated: one maximal subpart
      {"\xE2\x86x", false, "\xEF\xBF\xBDx"},
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t\n\v\f\r word \r\n", "word"},
      {"\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8\xC2\x85", "word"},  // NBSP, ideographic, LS, NEL
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not White_Space
      {"x\xFF", "x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  // Only the end is trimmed: the leading blank stays, while the no-break space and the tab go.
  EXPECT_EQ(trim_unicode_end(" a \xC2\xA0\t"), " a");
  EXPECT_EQ(trim_unicode_end("\xE3\x80\x80 "), "");
}

TEST(Text, ParseDecimal) {
  // The limit is inclusive: with 65535 as the maximum, 65535 parses and 65536 gives no value. One
  // past kMax must also give none instead of wrapping to 0.
  constexpr std::uint64_t kMax = UINT64_MAX;
  const struct {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", kMax, 0},
      {"007", kMax, 7},
      {"00000000000000000000000000000001", kMax, 1},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", kMax, std::nullopt},
      {"99999999999999999999", kMax, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"9", 5, std::nullopt},
      {"", kMax, std::nullopt},
      {"+1", kMax, std::nullopt},
      {"-1", kMax, std::nullopt},
      {" 1", kMax, std::nullopt},
      {"1 ", kMax, std::nullopt},
      {"1e3", kMax, std::nullopt},
      {"\xD9\xA3", kMax, std::nullopt},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << c.text;
}

TEST(Text, PathText) {
  EXPECT_EQ(path_text(utf8_path("a\xC3\xA9")), "a\xC3\xA9");
}

}  // namespace
}  // namespace kiv
