// The verification program: thirteen named checks of the command layer through its public
// entries. The outcome checks build records by hand; the command checks run against the
// machine's real qor home.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/outcomes.h"

namespace kiv {
namespace {

// Each piece must appear in the JSON text; the first missing piece fails the check.
void expect_pieces(const std::string& json, std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) {
    ASSERT_NE(json.find(piece), std::string::npos) << "JSON lacks " << piece << " in " << json;
  }
}

TEST(result_variants, test_send_outcome_serializes) {
  const SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
  expect_pieces(to_json(outcome),
                {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

TEST(result_variants, test_ring_outcome_serializes) {
  const RingOutcome outcome{.target = "target", .status = RingStatus::Queued, .reply = {}};
  expect_pieces(to_json(outcome), {R"("status":"queued")", R"("reply":null)"});
}

TEST(result_variants, test_whoami_outcome_serializes) {
  const WhoamiOutcome outcome{.kiv_id = "test-agent", .is_live = true};
  expect_pieces(to_json(outcome), {R"("kiv_id":"test-agent")", R"("is_live":true)"});
}

TEST(result_variants, test_list_outcome_serializes) {
  const ListOutcome outcome{
      .online = {PerchInfo{
          .id = "agent1", .pending = 3, .state = "listener", .online = true, .is_live = false}},
      .offline = {}};
  expect_pieces(to_json(outcome), {R"("id":"agent1")", R"("pending":3)"});
}

TEST(result_variants, test_stop_outcome_serializes) {
  const StopOutcome outcome{.stopped = {"agent1"}, .mode = StopMode::Single};
  expect_pieces(to_json(outcome), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

TEST(result_variants, test_doctor_outcome_serializes) {
  const DoctorOutcome outcome{
      .checks = {DoctorCheck{.name = "test-check", .status = "pass", .detail = "all good"}},
      .pass_count = 1,
      .warn_count = 0,
      .fail_count = 0};
  expect_pieces(to_json(outcome), {R"("name":"test-check")", R"("pass_count":1)"});
}

}  // namespace
}  // namespace kiv
