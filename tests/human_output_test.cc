// What a person is shown. The program's own tests see it without a terminal: here the colour,
// the escapes and the widths counted in characters are looked at directly.

#include "kiv/human_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(HumanOutput, ControlCharactersAreEscapedAndTextIsKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain id", "plain id"},
      {"a\nb\tc", "a\\nb\\tc"},
      {std::string("\0\x1b[2J", 5), "\\x00\\x1b[2J"},
      {"\x7f\x1f", "\\x7f\\x1f"},
      {"\xc3\xbcn\xc3\xaf \xe2\x9c\x93", "\xc3\xbcn\xc3\xaf \xe2\x9c\x93"},  // UTF-8 stays
      {"\xff", "\xff"},  // not ours to judge: only controls are escaped
      {"", ""},
      {"\n", "\\n"},
      {"ends with a tab\t", "ends with a tab\\t"},
      {"\x01starts and\x02\x03runs", "\\x01starts and\\x02\\x03runs"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Columns are as wide as their widest cell in characters, not bytes; the colour goes around a
// padded cell, so that it moves no column.
TEST(HumanOutput, ListTableLinesUpInCharactersWithAndWithoutColour) {
  const ListOutcome outcome{
      .online = {{.id = "\xc3\xbc\xc3\xbc",
                  .pending = 12,
                  .state = "live",
                  .online = true,
                  .is_live = true}},
      .offline = {{.id = "a\tb", .pending = 0, .state = "listener"}},
  };
  EXPECT_EQ(list_text(outcome, false),
            "ID    STATE     PENDING  ONLINE  LIVE\n"
            "\xc3\xbc\xc3\xbc    live           12  yes     yes\n"
            "a\\tb  listener        0  no      no\n");
  const auto coloured = lines_of(list_text(outcome, true));
  ASSERT_EQ(coloured.size(), 3u);
  EXPECT_EQ(coloured[0], "\x1b[1mID    STATE     PENDING  ONLINE  LIVE\x1b[0m");
  EXPECT_EQ(coloured[1], "\xc3\xbc\xc3\xbc    live           12  \x1b[32myes   \x1b[0m  yes");
  EXPECT_EQ(coloured[2], "a\\tb  listener        0  no      no");
  EXPECT_EQ(list_text(ListOutcome{}, true), "No perches.\n");
}

TEST(HumanOutput, WhoTableShowsADashWhereTheSessionNeverSaid) {
  const WhoOutcome outcome{
      .online = {{.id = "\xc3\xbc", .activity = "busy", .since = "2026-05-01T12:00:00.123Z"}},
      .offline = {{.id = "a\tb", .activity = std::nullopt, .since = std::nullopt}},
  };
  EXPECT_EQ(who_text(outcome, false),
            "ID    ACTIVITY  SINCE                     ONLINE\n"
            "\xc3\xbc     busy      2026-05-01T12:00:00.123Z  yes\n"
            "a\\tb  -         -                         no\n");
  const auto coloured = lines_of(who_text(outcome, true));
  ASSERT_EQ(coloured.size(), 3u);
  EXPECT_EQ(coloured[1], "\xc3\xbc     busy      2026-05-01T12:00:00.123Z  \x1b[32myes\x1b[0m");
  EXPECT_EQ(who_text(WhoOutcome{}, false), "No perches.\n");
}

TEST(HumanOutput, DoctorRowsSummaryAndTheHintToFix) {
  const std::vector<CheckRow> rows = {
      {.name = "qor layout", .detail = "all there", .status = CheckStatus::Pass},
      {.name = "perch:\xc3\xbc",
       .detail = "stale\n",
       .status = CheckStatus::Warn,
       .repairable = true},
      {.name = "registry", .detail = "broken", .status = CheckStatus::Fail},
  };
  const DoctorReport report{.rows = rows, .outcome = to_doctor_outcome(rows)};
  EXPECT_EQ(doctor_text(report, false, false),
            "pass  qor layout  all there\n"
            "warn  perch:\xc3\xbc     stale\\n\n"
            "FAIL  registry    broken\n"
            "\nsummary: 1 pass, 1 warn, 1 fail -- run `kiv doctor --fix` to repair what can be "
            "repaired\n");
  const auto fixed = lines_of(doctor_text(report, true, true));
  ASSERT_EQ(fixed.size(), 5u);
  EXPECT_EQ(fixed[0], "\x1b[32mpass\x1b[0m  qor layout  all there");
  EXPECT_EQ(fixed[1].rfind("\x1b[33mwarn\x1b[0m  ", 0), 0u) << fixed[1];
  EXPECT_EQ(fixed[2].rfind("\x1b[1;31mFAIL\x1b[0m  ", 0), 0u) << fixed[2];
  EXPECT_EQ(fixed[4], "summary: 1 pass, 1 warn, 1 fail");
}

// A body keeps its line breaks; every other control is escaped, in the body and the ids alike.
TEST(HumanOutput, InboxMessagesKeepTheirLineBreaksOnly) {
  InboxOutcome outcome;
  outcome.id = "bob";
  outcome.messages.push_back({.from = "",
                              .body = "one\ntwo\x1b",
                              .received_at = "2026-01-01T00:00:00.000Z",
                              .via = Via::Spool,
                              .refs = {.message_id = "m1", .in_reply_to = ""}});
  outcome.messages.push_back({.from = "al\nice",
                              .body = "hi",
                              .received_at = "2026-01-01T00:00:01.000Z",
                              .via = Via::Tcp,
                              .refs = {.message_id = "m2", .in_reply_to = "m1"}});
  EXPECT_EQ(inbox_text(outcome),
            "From (no sender) (message m1) at 2026-01-01T00:00:00.000Z (spool):\n"
            "one\ntwo\\x1b\n"
            "\n"
            "From al\\nice (message m2, in reply to m1) at 2026-01-01T00:00:01.000Z (tcp):\n"
            "hi\n");
  EXPECT_EQ(join_message_line(outcome.messages[1]),
            "2026-01-01T00:00:01.000Z  al\\nice (message m2, in reply to m1): hi");
  InboxOutcome none;
  EXPECT_EQ(inbox_text(none), "No messages.\n");
  // Nothing taken because something failed is not "no messages": the failure says so instead.
  none.failure = "spool unreadable";
  EXPECT_EQ(inbox_text(none), "");
}

}  // namespace
}  // namespace kiv
