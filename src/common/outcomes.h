#pragma once
// The outcome records of the commands, and their one compact JSON form: keys in field order,
// every field always written (but the inbox outcome's bookkeeping of what it took), no white
// space anywhere, no trailing line feed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/message_id.h"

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
  // Not part of the JSON: the machine whose join holds a perch of the hub that no join here
  // holds; empty for a perch of this machine.
  std::string machine = {};
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

// A perch with what its session does now: "busy", "idle" or "ended" and since when (UTC ISO 8601
// with milliseconds), both written as null when the session's hooks never said.
struct PerchActivityInfo {
  std::string id;
  std::optional<std::string> activity;
  std::optional<std::string> since;
  // Not part of the JSON: the machine whose join holds a perch of the hub that no join here
  // holds; empty for a perch of this machine.
  std::string machine = {};
};

// The perches that list shows, in the same two groups and order.
struct WhoOutcome {
  std::vector<PerchActivityInfo> online;
  std::vector<PerchActivityInfo> offline;
};

enum class StopMode { Single, All };

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode = StopMode::Single;
  // Not part of the JSON. Perches left as they were, and why (the stop then fails); and what was
  // kept of a perch that was stopped, and why.
  std::vector<std::string> failures = {};
  std::vector<std::string> notes = {};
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

// How a message reached a perch: taken over TCP by its receiver, or queued in its spool.
enum class Via { Tcp, Spool };

// One message as the receiving side shows it (kiv inbox, kiv join) and keeps it in an inbox file.
struct InboxMessage {
  std::string from;  // the sender's id; empty when the sender gave none
  std::string body;
  // When the message reached the perch (received over TCP, or queued in its spool), as UTC
  // ISO 8601 with milliseconds: such texts sort in time order.
  std::string received_at;
  Via via = Via::Tcp;
  // Its id (readers always show one) and the id of the message it answers (empty when none).
  MessageRefs refs = {};
};

struct HeldSpool;  // spool.h: the one connection of a take

struct InboxOutcome {
  std::string id;
  std::vector<InboxMessage> messages;  // in the order they arrived
  // What was taken for these messages: the inbox files and the spool rows, to remove with
  // finish_inbox once the messages have been handed on, so that a reader that dies before that
  // loses nothing (what a dead reader took counts as waiting again). These and the fields below
  // are not written in the JSON.
  std::filesystem::path perch;
  std::vector<std::filesystem::path> taken_files;
  std::vector<std::int64_t> taken_rows;
  // For each message (not with peek), what was taken for it: its inbox file or its spool row.
  struct Taken {
    std::optional<std::filesystem::path> file;
    std::optional<std::int64_t> row;
  };
  std::vector<Taken> taken_for;
  // The spool's connection that took these messages, for their removal and the next batch;
  // none when the perch has no spool.
  std::shared_ptr<HeldSpool> spool;
  // A take in batches: more messages wait beyond this one's bound, in spool rows above
  // `looked_to`.
  bool more = false;
  std::int64_t looked_to = 0;
  std::vector<std::string> problems;  // inbox files that hold no message
  // Why not everything waiting could be taken (or, with peek, read): the inbox or the spool may
  // not be written or read. The messages above were taken all the same.
  std::optional<std::string> failure;
};

// The JSON text of a record. Texts that are not valid UTF-8 have their invalid bytes written as
// U+FFFD; nothing else can fail.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const PerchInfo& info);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const PerchActivityInfo& info);
std::string to_json(const WhoOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorCheck& check);
std::string to_json(const DoctorOutcome& outcome);
// {"id":...,"messages":[...]}, each message as message_json writes it.
std::string to_json(const InboxOutcome& outcome);
// That text in pieces, for a take that writes its messages as it goes: inbox_json_open(id), the
// message_json of each message with a "," between two, then inbox_json_close().
std::string inbox_json_open(const std::string& id);
std::string inbox_json_close();

// {"from":...,"body":...,"received_at":...,"via":"tcp"|"spool","message_id":...,
// "in_reply_to":...|null}: one message, as the inbox files hold it and join --json prints it.
std::string message_json(const InboxMessage& message);

// The JSON strings of the enumerations ("no_perch", "sent_and_replied", "single", ...).
const char* status_name(SendStatus status);
const char* status_name(RingStatus status);
const char* mode_name(StopMode mode);
const char* via_name(Via via);  // "tcp" or "spool"

}  // namespace kiv
