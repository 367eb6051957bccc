#include "common/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/home.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_json;
using testing::write_file;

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

// The record read through the whole document, as the rules say it: the yardstick for the reader,
// which reads it from the parser's events.
std::optional<InfoJson> read_through_document(std::string_view text) {
  using Json = nlohmann::json;
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !is_valid_utf8(text)) return std::nullopt;
  std::vector<std::set<std::string>> open;
  std::string record_key;
  bool duplicate = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 1) record_key = key;
      const bool in_entry =
          depth == 3 && (record_key == "project_history" || record_key == "machine_history");
      if (!open.back().insert(key).second && (depth == 1 || in_entry)) duplicate = true;
    }
    return true;
  };
  const Json json = Json::parse(text.begin(), text.end(), callback, false, false);
  if (json.is_discarded() || duplicate || !json.is_object()) return std::nullopt;
  const auto text_of = [](const Json& o, const char* key, std::string* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  const auto u32_of = [](const Json& v, std::uint32_t* out) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 4294967295u) return false;
    *out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return true;
  };
  InfoJson info;
  std::string state;
  bool ok = text_of(json, "kiv_id", &info.kiv_id) && text_of(json, "started", &info.started) &&
            text_of(json, "mode", &info.mode) && text_of(json, "session_id", &info.session_id) &&
            text_of(json, "state", &state) && parse_perch_state(state);
  if (ok) info.state = *parse_perch_state(state);
  const auto pid = json.find("pid");
  std::uint32_t n = 0;
  if (pid != json.end() && u32_of(*pid, &n)) {
    info.pid = n;
  } else if (pid != json.end() && pid->is_string()) {
    info.pid = pid->get<std::string>();
  } else {
    ok = false;
  }
  if (const auto it = json.find("parent_pid"); it != json.end() && !it->is_null()) {
    ok = ok && u32_of(*it, &n);
    info.parent_pid = n;
  }
  for (const auto& [key, out] :
       {std::pair{"parent_id", &info.parent_id}, std::pair{"agent_id", &info.agent_id},
        std::pair{"cwd", &info.cwd}}) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    ok = ok && it->is_string();
    if (ok) *out = it->get<std::string>();
  }
  if (const auto it = json.find("project_history"); it != json.end()) {
    ok = ok && it->is_array();
    for (const auto& e : ok ? *it : Json::array()) {
      ProjectHistoryEntry entry;
      ok = ok && e.is_object() && text_of(e, "name", &entry.name) &&
           text_of(e, "branch", &entry.branch) && text_of(e, "first_seen", &entry.first_seen) &&
           text_of(e, "last_seen", &entry.last_seen);
      info.project_history.push_back(entry);
    }
  }
  const auto reads = json.find("reads_message_ids");
  info.reads_message_ids = reads != json.end() && *reads == true;
  if (!ok) return std::nullopt;
  return info;
}

std::string shown(const std::optional<InfoJson>& info) {
  if (!info) return "unreadable";
  std::string out = info->kiv_id + "|" + info->started + "|" + info->mode + "|" +
                    (std::holds_alternative<std::uint32_t>(info->pid)
                         ? std::to_string(std::get<std::uint32_t>(info->pid))
                         : "'" + std::get<std::string>(info->pid)) +
                    "|" + info->session_id + "|" + state_name(info->state) + "|" +
                    (info->parent_pid ? std::to_string(*info->parent_pid) : "-") + "|" +
                    info->parent_id.value_or("-") + "|" + info->agent_id.value_or("-") + "|" +
                    info->cwd.value_or("-") + "|" + (info->reads_message_ids ? "ids" : "no ids");
  for (const auto& e : info->project_history) {
    out += "|" + e.name + "," + e.branch + "," + e.first_seen + "," + e.last_seen;
  }
  return out;
}

// Every record one byte away from a full one (a byte left out, doubled, or put in the place of
// another by one of JSON's own characters), read by the reader and through the whole document:
// the same record, field by field, or unreadable for both. Keys one letter longer than another
// ("namee", "cwdd") become duplicates when a letter goes.
TEST(Records, TheReaderReadsWhatTheDocumentSays) {
  const std::string full =
      "{\"kiv_id\":\"k\",\"started\":\"t\",\"mode\":\"tcp\",\"pid\":12,\"session_id\":\"s\","
      "\"state\":\"live\",\"reads_message_ids\":true,\"parent_pid\":7,\"parent_id\":\"p\","
      "\"agent_id\":null,\"cwd\":\"/w\\u00e9\",\"project_history\":[{\"name\":\"n\",\"branch\":"
      "\"b\",\"first_seen\":\"f\",\"last_seen\":\"l\",\"more\":[1]},{\"name\":\"m\",\"branch\":"
      "\"c\",\"first_seen\":\"g\",\"last_seen\":\"h\",\"namee\":0}],\"machine_history\":[{\"name\":"
      "\"x\",\"namee\":\"y\"}],\"cwdd\":1,"
      "\"extra\":{\"a\":[{\"b\":{}}],\"a\":-1.5e3}}";
  ASSERT_TRUE(parse_info_json(full)) << full;
  const std::string replacements = "\"\\,:{}[]0-1.en \x01";
  std::vector<std::string> records = {full};
  // Values of another shape where the record names one.
  for (const char* more :
       {R"("reads_message_ids":1)", R"("reads_message_ids":"true")", R"("reads_message_ids":false)",
        R"("reads_message_ids":null)", R"("reads_message_ids":[true])", R"("project_history":{})",
        R"("project_history":[[]])", R"("project_history":[null])",
        R"("project_history":[{"name":"n","branch":"b","first_seen":"f",)"
        R"("last_seen":["l"]}])",
        R"("parent_pid":-7)", R"("cwd":{})"}) {
    records.push_back(info_json("1", "live", more));
  }
  for (const char* pid : {R"("text")", R"({"n":1})", "[]", "18446744073709551616"}) {
    records.push_back(info_json(pid, "live"));
  }
  for (std::size_t i = 0; i < full.size(); ++i) {
    records.push_back(full.substr(0, i) + full.substr(i + 1));
    records.push_back(full.substr(0, i + 1) + full.substr(i));
    for (const char c : replacements) {
      if (c != full[i]) records.push_back(full.substr(0, i) + c + full.substr(i + 1));
    }
  }
  std::size_t readable = 0;
  for (const auto& text : records) {
    const auto expected = read_through_document(text);
    EXPECT_EQ(shown(parse_info_json(text)), shown(expected)) << text;
    readable += expected.has_value();
  }
  // Both kinds are among the records: a reader that read none, or all, would fail above.
  EXPECT_GT(readable, 0u);
  EXPECT_LT(readable, records.size());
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

class PerchRecord : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
};

TEST_F(PerchRecord, ReadOperations) {
  const auto dir = kivery / "p";
  EXPECT_FALSE(read_perch_info(dir));
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_perch_parent_pid(dir));

  write_file(dir / "info.json", info_json("42", "live", R"("parent_pid":43)"));
  EXPECT_TRUE(read_perch_info(dir));
  EXPECT_EQ(read_perch_pid(dir), 42u);
  EXPECT_EQ(read_perch_parent_pid(dir), 43u);

  write_file(dir / "info.json", info_json(R"("1234")", "live"));
  EXPECT_TRUE(read_perch_info(dir));
  EXPECT_FALSE(read_perch_pid(dir));  // a text pid is never parsed
  EXPECT_FALSE(read_perch_parent_pid(dir));

  write_file(dir / "info.json", info_json("4294967296", "live", R"("parent_pid":43)"));
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_perch_parent_pid(dir));

  fs::remove(dir / "info.json");
  fs::create_directory(dir / "info.json");
  EXPECT_FALSE(read_perch_info(dir));
}

// A new session's record replaces the earlier one whole, keeping only what that said about the
// agent, and reads back by the strict rules.
TEST_F(PerchRecord, WrittenRecordKeepsTheAgentAndReadsBack) {
  const auto dir = kivery / "p";
  fs::create_directories(dir);
  write_file(dir / "info.json",
             info_json("7", "working",
                       R"("parent_pid":8,"parent_id":"boss","agent_id":"a1","cwd":"/old",)"
                       R"("project_history":[{"name":"x","branch":"b","first_seen":"f",)"
                       R"("last_seen":"l"}])"));
  const PerchSession session{.id = "p",
                             .pid = 42,
                             .started = "2026-02-03T04:05:06Z",
                             .session_id = new_session_id(),
                             .state = PerchState::Live,
                             .parent_pid = std::nullopt};
  ASSERT_TRUE(write_perch_record(dir, session));
  const auto record = read_perch_info(dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kiv_id, "p");
  EXPECT_EQ(record->started, session.started);
  EXPECT_EQ(record->mode, "tcp");
  EXPECT_EQ(std::get<std::uint32_t>(record->pid), 42u);
  EXPECT_EQ(record->session_id, session.session_id);
  EXPECT_EQ(record->state, PerchState::Live);
  EXPECT_FALSE(record->parent_pid);  // the earlier session's parent is not this one's
  EXPECT_EQ(record->parent_id, "boss");
  EXPECT_EQ(record->agent_id, "a1");
  EXPECT_EQ(record->cwd, path_text(fs::current_path()));
  ASSERT_EQ(record->project_history.size(), 1u);
  EXPECT_EQ(record->project_history[0].name, "x");
  EXPECT_EQ(record->project_history[0].last_seen, "l");
  EXPECT_TRUE(record->reads_message_ids);
  EXPECT_TRUE(replacement_files(dir / "info.json").empty());

  // With no earlier record, nothing about the agent is made up.
  fs::remove(dir / "info.json");
  ASSERT_TRUE(write_perch_record(dir, PerchSession{.id = "p",
                                                   .pid = 42,
                                                   .started = "t",
                                                   .session_id = "s",
                                                   .state = PerchState::Listener,
                                                   .parent_pid = 9}));
  const auto fresh = read_perch_info(dir);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->parent_pid, 9u);
  EXPECT_FALSE(fresh->parent_id);
  EXPECT_FALSE(fresh->agent_id);
  EXPECT_TRUE(fresh->project_history.empty());
}

}  // namespace
}  // namespace kiv
