#pragma once
// The outcome records of the commands, and their one compact JSON form: keys in field order,
// every field always written, no white space anywhere, no trailing line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };

struct SendOutcome {
  std::string target;
  SendStatus status = SendStatus::NoPerch;
  bool queued = false;  // true exactly when status is Queued
};

// NoReply comes last, so that the values before it keep their numbers: the target was live and
// got the message, but no answer came in time.
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage, NoReply };

struct RingOutcome {
  std::string target;
  RingStatus status = RingStatus::NoPerch;
  std::optional<std::string> reply;  // written as null when absent
};

struct WhoamiOutcome {
  std::string kiv_id;
  bool is_live = false;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending = 0;
  std::string state;
  bool online = false;
  bool is_live = false;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

enum class StopMode { Single, All };

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode = StopMode::Single;
};

struct DoctorCheck {
  std::string name;
  std::string status;  // "pass", "warn" or "fail"
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count = 0;
  std::uint32_t warn_count = 0;
  std::uint32_t fail_count = 0;
};

// The JSON text of a record. Texts that are not valid UTF-8 have their invalid bytes written as
// U+FFFD; nothing else can fail.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const PerchInfo& info);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorCheck& check);
std::string to_json(const DoctorOutcome& outcome);

// The JSON strings of the enumerations ("no_perch", "sent_and_replied", "single", ...).
const char* status_name(SendStatus status);
const char* status_name(RingStatus status);
const char* mode_name(StopMode mode);

}  // namespace kiv
