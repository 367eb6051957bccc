#include "common/records.h"

#include <gtest/gtest.h>

#include "support.h"

namespace kiv {
namespace {

using testing::info_json;

TEST(Records, MinimalRecordIsReadable) {
  auto info = parse_info_json(info_json("1234", "listener"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kiv_id, "k");
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), 1234u);
  EXPECT_EQ(info->state, PerchState::Listener);
  EXPECT_FALSE(info->parent_pid);
  EXPECT_FALSE(info->parent_id);
  EXPECT_FALSE(info->agent_id);
  EXPECT_FALSE(info->cwd);
  EXPECT_TRUE(info->project_history.empty());
}

TEST(Records, FullRecordAnyKeyOrder) {
  auto info = parse_info_json(R"( {"project_history":[{"last_seen":"l","first_seen":"f",
    "branch":"p-x","name":"x","extra":[1]}],"cwd":"C:\\w","agent_id":"a","parent_id":"p",
    "parent_pid":77,"state":"working","session_id":"s","pid":"1234","mode":"m",
    "started":"t","kiv_id":"k\u00e9"} )"
                              "\r\n\t ");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kiv_id, "k\xC3\xA9");
  EXPECT_EQ(std::get<std::string>(info->pid), "1234");
  EXPECT_EQ(info->state, PerchState::Working);
  EXPECT_EQ(info->parent_pid, 77u);
  EXPECT_EQ(info->cwd, "C:\\w");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "p-x");
}

TEST(Records, StateNamesRoundTrip) {
  const char* names[] = {"listener", "hobrane", "live", "morvik", "dralt", "zeult", "working"};
  for (const char* name : names) {
    auto info = parse_info_json(info_json("1", name));
    ASSERT_TRUE(info) << name;
    EXPECT_STREQ(state_name(info->state), name);
  }
}

// The parser the command line uses: every state by its exact name, and nothing else.
TEST(Records, PerchStateParser) {
  for (const PerchState state : kPerchStates) {
    EXPECT_EQ(parse_perch_state(state_name(state)), state) << state_name(state);
  }
  for (const char* text : {"", "Listener", "live ", " live", "work", "workingg", "unknown"}) {
    EXPECT_FALSE(parse_perch_state(text)) << '"' << text << '"';
  }
}

TEST(Records, ReadingRules) {
  const struct {
    std::string text;
    bool readable;
    const char* why;
  } cases[] = {
      {info_json("4294967295", "live"), true, "largest pid"},
      {info_json("0", "live"), true, "pid zero"},
      {info_json("4294967296", "live"), false, "pid too large"},
      {info_json("-1", "live"), false, "negative pid"},
      {info_json("-0", "live"), false, "signed zero"},
      {info_json("12.5", "live"), false, "fraction"},
      {info_json("12.0", "live"), false, "fraction of zero"},
      {info_json("1e3", "live"), false, "exponent"},
      {info_json("true", "live"), false, "boolean pid"},
      {info_json("null", "live"), false, "null pid"},
      {info_json("[1]", "live"), false, "list pid"},
      {info_json("1", "Working"), false, "state in the wrong case"},
      {info_json("1", "idle"), false, "unknown state"},
      {info_json("1", "live", R"("parent_pid":null)"), true, "null parent pid"},
      {info_json("1", "live", R"("parent_pid":"77")"), false, "text parent pid"},
      {info_json("1", "live", R"("parent_pid":4294967296)"), false, "parent pid too large"},
      {info_json("1", "live", R"("parent_pid":1.5)"), false, "parent pid fraction"},
      {info_json("1", "live", R"("cwd":null,"agent_id":null,"parent_id":null)"), true,
       "null optionals"},
      {info_json("1", "live", R"("cwd":5)"), false, "optional text of another type"},
      {info_json("1", "live", R"("project_history":null)"), false, "null list"},
      {info_json("1", "live", R"("project_history":[])"), true, "empty list"},
      {info_json("1", "live",
                 R"("project_history":[{"name":"n","first_seen":"f","last_seen":"l"}])"),
       false, "entry without branch"},
      {info_json(
           "1", "live",
           R"("project_history":[{"name":"n","branch":null,"first_seen":"f","last_seen":"l"}])"),
       false, "entry with null field"},
      {info_json("1", "live", R"("project_history":["x"])"), false, "entry not an object"},
      {info_json(
           "1", "live",
           R"("project_history":[{"name":"n","name":"m","branch":"b","first_seen":"f","last_seen":"l"}])"),
       false, "duplicate key in an entry"},
      {info_json("1", "live", R"("extra":{"deep":[1,{"x":null}]})"), true, "unknown key"},
      {info_json("1", "live", R"("extra":{"a":1,"a":2})"), true,
       "duplicates inside a skipped value"},
      {info_json("1", "live", R"("kiv_id":"again")"), false, "duplicate key"},
      {info_json("1", "live", R"("Kiv_id":"x")"), true, "keys are matched with case"},
      {R"({"kiv_id":"k","started":"t","mode":"m","pid":1,"session_id":"s"})", false,
       "missing state"},
      {R"({"kiv_id":null,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})", false,
       "null required field"},
      {R"({"kiv_id":1,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})", false,
       "required text of another type"},
      {"\xEF\xBB\xBF" + info_json("1", "live"), false, "byte-order mark"},
      {info_json("1", "live") + " {}", false, "second value"},
      {info_json("1", "live") + " x", false, "text after the value"},
      {info_json("1", "live") + " \n\r\t", true, "trailing blanks"},
      {info_json("1", "live", "\"cwd\":\"\xFF\""), false, "invalid UTF-8"},
      {info_json("1", "live").substr(0, 30), false, "truncated"},
      {"", false, "empty"},
      {"[]", false, "not an object"},
      {"null", false, "null"},
      {info_json("1", "live", R"(/*c*/"cwd":"x")"), false, "comment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_info_json(c.text).has_value(), c.readable) << c.why << ": " << c.text;
  }
}

TEST(Records, TrackedAgentInfo) {
  auto minimal =
      parse_tracked_agent_info(R"({"agent_id":"7","last_started":"t","last_machine_name":"m"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->last_project_name);
  EXPECT_TRUE(minimal->machine_history.empty());
  EXPECT_TRUE(minimal->project_history.empty());

  auto full = parse_tracked_agent_info(
      R"({"agent_id":"7","last_started":"t","last_machine_name":"m","last_project_name":"p",
      "machine_history":[{"name":"m","first_seen":"a","last_seen":"b"}],
      "project_history":[{"name":"p","branch":"p-p","first_seen":"a","last_seen":"b"}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->last_project_name, "p");
  ASSERT_EQ(full->machine_history.size(), 1u);
  EXPECT_EQ(full->machine_history[0].last_seen, "b");

  for (
      const char* bad :
      {R"({"agent_id":"7","last_started":"t"})",
       R"({"agent_id":"7","last_started":"t","last_machine_name":"m","machine_history":null})",
       R"({"agent_id":"7","last_started":"t","last_machine_name":"m","machine_history":[{"name":"m"}]})",
       R"({"agent_id":"7","agent_id":"8","last_started":"t","last_machine_name":"m"})"}) {
    EXPECT_FALSE(parse_tracked_agent_info(bad)) << bad;
  }
}

TEST(Records, WrapperPidText) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {" 1234\n", 1234},
      {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"00000000000", 0},  // more than ten digits, all but one of them leading zeros
      {"0000000000042", 42},
      {"99999999999999999999999", std::nullopt},
      {"\u3000 7\u2028", 7},  // Unicode white space around the number
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12ab", std::nullopt},
      {"1 2", std::nullopt},
      {"12\xFF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wrapper_pid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace kiv
