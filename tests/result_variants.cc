// The verification program: thirteen named checks of the command layer through its public
// entries. The outcome checks build records by hand; the command checks run against the
// machine's real qor home.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "common/home.h"
#include "common/outcomes.h"
#include "kiv/doctor.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "kiv/stop.h"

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

TEST(result_variants, test_send_result_no_perch) {
  const auto result = send_result("nonexistent-test-perch-xyz", "test-from", "hello");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, SendStatus::NoPerch);
  EXPECT_FALSE(result->queued);
}

TEST(result_variants, test_send_result_empty_body) {
  const auto perch = perch_dir("test-empty-body-perch");
  ASSERT_TRUE(perch.has_value());
  std::error_code ec;
  std::filesystem::create_directories(*perch, ec);
  const auto result = send_result("test-empty-body-perch", "test-from", "   ");
  // Removed before any assertion, so the directory is gone whether they hold or not.
  std::filesystem::remove_all(*perch, ec);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, SendStatus::EmptyMessage);
}

TEST(result_variants, test_list_result_returns_outcome) {
  const ListOutcome outcome = list_result(false, false, false);
  // Any kivery is acceptable here: the check is that the command returns an outcome.
  [[maybe_unused]] const auto online = outcome.online.size();
  [[maybe_unused]] const auto offline = outcome.offline.size();
}

TEST(result_variants, test_list_result_online_only) {
  const ListOutcome outcome = list_result(true, false, false);
  for (const auto& row : outcome.online) {
    ASSERT_TRUE(row.online) << row.id;
  }
  EXPECT_TRUE(outcome.offline.empty());
}

TEST(result_variants, test_doctor_result_has_checks) {
  const DoctorOutcome outcome = doctor_result(false);
  if (outcome.checks.empty()) FAIL() << "doctor should have at least 1 check";
  std::uint32_t sum = 0;
  for (const std::uint32_t count : {outcome.pass_count, outcome.warn_count, outcome.fail_count}) {
    ASSERT_LE(count, UINT32_MAX - sum) << "attempt to add with overflow";
    sum += count;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(sum), static_cast<std::uint64_t>(outcome.checks.size()));
}

TEST(result_variants, test_doctor_result_valid_statuses) {
  const DoctorOutcome outcome = doctor_result(false);
  for (const auto& check : outcome.checks) {
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      FAIL() << "unexpected status: " << check.status;
    }
  }
}

TEST(result_variants, test_stop_result_no_args) {
  const auto result = stop_result(std::nullopt, false);
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace kiv
