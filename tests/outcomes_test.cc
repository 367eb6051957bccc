#include "common/outcomes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(Outcomes, ExactTextOfEveryRecord) {
  struct Case {
    std::string json;
    const char* expected;
  };
  const Case cases[] = {
      {to_json(SendOutcome{.target = "test", .status = SendStatus::NoPerch, .queued = false}),
       R"({"target":"test","status":"no_perch","queued":false})"},
      {to_json(SendOutcome{.target = "b", .status = SendStatus::Queued, .queued = true}),
       R"({"target":"b","status":"queued","queued":true})"},
      {to_json(RingOutcome{.target = "target", .status = RingStatus::Queued, .reply = {}}),
       R"({"target":"target","status":"queued","reply":null})"},
      {to_json(RingOutcome{.target = "t", .status = RingStatus::SentAndReplied, .reply = "ok"}),
       R"({"target":"t","status":"sent_and_replied","reply":"ok"})"},
      {to_json(WhoamiOutcome{.kiv_id = "test-agent", .is_live = true}),
       R"({"kiv_id":"test-agent","is_live":true})"},
      {to_json(ListOutcome{.online = {PerchInfo{.id = "agent1",
                                                .pending = 3,
                                                .state = "listener",
                                                .online = true,
                                                .is_live = false}},
                           .offline = {}}),
       R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})"},
      {to_json(StopOutcome{.stopped = {"agent1"}, .mode = StopMode::Single}),
       R"({"stopped":["agent1"],"mode":"single"})"},
      {to_json(StopOutcome{.stopped = {}, .mode = StopMode::All}),
       R"({"stopped":[],"mode":"all"})"},
      {to_json(DoctorOutcome{
           .checks = {DoctorCheck{.name = "test-check", .status = "pass", .detail = "all good"}},
           .pass_count = 1,
           .warn_count = 0,
           .fail_count = 0}),
       R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
      {to_json(DoctorOutcome{}), R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})"},
      {to_json(ListOutcome{}), R"({"online":[],"offline":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(Outcomes, EscapesControlsQuotesAndBackslashOnly) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"a/b", R"("a/b")"},
      {"h\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\xA6", "\"h\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\xA6\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    const std::string json = to_json(WhoamiOutcome{.kiv_id = c.text, .is_live = false});
    EXPECT_EQ(json, std::string(R"({"kiv_id":)") + c.expected + R"(,"is_live":false})")
        << "input " << c.text;
  }
}

// A message's JSON (written on its own, for large takes) escapes its text exactly as every
// other record's: each byte value alone and among others, valid UTF-8 and not.
TEST(Outcomes, AMessageEscapesItsTextAsEveryRecordDoes) {
  const auto as_record = [](const std::string& text) {
    const std::string json = to_json(WhoamiOutcome{.kiv_id = text, .is_live = false});
    const std::string head = R"({"kiv_id":)", tail = R"(,"is_live":false})";
    return json.substr(head.size(), json.size() - head.size() - tail.size());
  };
  std::vector<std::string> texts = {"", "plain text", "line\none\r\n\ttab \"q\" \\ /",
                                    "h\xC3\xA9 \xE2\x86\x92 and \x01", "a\xFF\nb\xC3"};
  for (int c = 0; c < 256; ++c) texts.push_back({'a', static_cast<char>(c), 'b'});
  for (const std::string& text : texts) {
    for (const std::string& in_reply_to : {std::string(), std::string(32, '1')}) {
      const InboxMessage m{text, text, "2026-05-01T12:00:00.123Z", Via::Tcp,
                           MessageRefs{std::string(32, 'a'), in_reply_to}};
      EXPECT_EQ(message_json(m),
                "{\"from\":" + as_record(text) + ",\"body\":" + as_record(text) +
                    R"(,"received_at":"2026-05-01T12:00:00.123Z","via":"tcp","message_id":")" +
                    std::string(32, 'a') + R"(","in_reply_to":)" +
                    (in_reply_to.empty() ? "null" : "\"" + in_reply_to + "\"") + "}")
          << "text " << text;
    }
  }
}

TEST(Outcomes, LargestCountsAreWrittenInFull) {
  EXPECT_EQ(
      to_json(PerchInfo{.id = "x",
                        .pending = std::numeric_limits<std::uint64_t>::max(),
                        .state = "unknown",
                        .online = false,
                        .is_live = false}),
      R"({"id":"x","pending":18446744073709551615,"state":"unknown","online":false,"is_live":false})");
  const auto max32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(to_json(DoctorOutcome{
                .checks = {}, .pass_count = max32, .warn_count = max32, .fail_count = 0}),
            R"({"checks":[],"pass_count":4294967295,"warn_count":4294967295,"fail_count":0})");
}

TEST(Outcomes, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(to_json(StopOutcome{.stopped = {"a\xFF"}, .mode = StopMode::All}),
            "{\"stopped\":[\"a\xEF\xBF\xBD\"],\"mode\":\"all\"}");
}

}  // namespace
}  // namespace kiv
