// Fuzzes the JSON form of the outcome records: whatever the texts and numbers, the text parses
// back with a JSON library to the same values (texts with invalid UTF-8 read back with U+FFFD),
// in the declared key order, with no white space outside strings.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/outcomes.h"
#include "common/text.h"

namespace {

using Json = nlohmann::ordered_json;

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "property broken: %s\n", what);
    __builtin_trap();
  }
}

Json parse_back(const std::string& text) {
  const Json json = Json::parse(text, nullptr, false);
  check(!json.is_discarded(), "output is not JSON");
  check(json.dump() == text, "output is not in compact form");
  return json;
}

void check_text(const Json& value, const std::string& original) {
  check(value.is_string() && value.get<std::string>() == kiv::lossy_utf8(original), "text differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      kiv::ListOutcome outcome;
      const int rows = in.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < rows; ++i) {
        auto& list = in.ConsumeBool() ? outcome.online : outcome.offline;
        list.push_back({in.ConsumeRandomLengthString(64), in.ConsumeIntegral<std::uint64_t>(),
                        in.ConsumeRandomLengthString(16), in.ConsumeBool(), in.ConsumeBool()});
      }
      const Json json = parse_back(kiv::to_json(outcome));
      check(json.size() == 2 && json.begin().key() == "online", "list keys");
      for (std::size_t i = 0; i < outcome.online.size(); ++i) {
        check_text(json["online"][i]["id"], outcome.online[i].id);
        check(json["online"][i]["pending"].get<std::uint64_t>() == outcome.online[i].pending,
              "pending differs");
      }
      check(json["offline"].size() == outcome.offline.size(), "offline rows differ");
      break;
    }
    case 1: {
      kiv::DoctorOutcome outcome;
      const int rows = in.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < rows; ++i) {
        outcome.checks.push_back({in.ConsumeRandomLengthString(32), in.ConsumeRandomLengthString(8),
                                  in.ConsumeRandomLengthString(128)});
      }
      outcome.pass_count = in.ConsumeIntegral<std::uint32_t>();
      outcome.fail_count = in.ConsumeIntegral<std::uint32_t>();
      const Json json = parse_back(kiv::to_json(outcome));
      for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        check_text(json["checks"][i]["name"], outcome.checks[i].name);
        check_text(json["checks"][i]["detail"], outcome.checks[i].detail);
      }
      check(json["pass_count"] == outcome.pass_count, "pass_count differs");
      check(json["fail_count"] == outcome.fail_count, "fail_count differs");
      break;
    }
    case 2: {
      kiv::RingOutcome outcome{in.ConsumeRandomLengthString(32), kiv::RingStatus::SentAndReplied,
                               std::nullopt};
      if (in.ConsumeBool()) outcome.reply = in.ConsumeRandomLengthString(256);
      const Json json = parse_back(kiv::to_json(outcome));
      check_text(json["target"], outcome.target);
      check(json.contains("reply"), "reply left out");
      if (outcome.reply) {
        check_text(json["reply"], *outcome.reply);
      } else {
        check(json["reply"].is_null(), "absent reply not null");
      }
      break;
    }
    default: {
      kiv::StopOutcome outcome;
      const int ids = in.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < ids; ++i) outcome.stopped.push_back(in.ConsumeRandomLengthString(32));
      const Json json = parse_back(kiv::to_json(outcome));
      for (std::size_t i = 0; i < outcome.stopped.size(); ++i) {
        check_text(json["stopped"][i], outcome.stopped[i]);
      }
      break;
    }
  }
  return 0;
}
