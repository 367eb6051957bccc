#pragma once
// The message spool of a perch: "spool.db" in the perch directory, a SQLite database in WAL
// mode in which messages wait until the perch picks them up. Every operation opens its own
// connection and closes it before returning. The CREATE TABLE text and the open sequence are
// shared with the perch sessions that read the spool; keep both as they are.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace kiv {

struct SpoolCapacity {
  std::uint64_t message_count = 0;      // every row: delivered, expired and deferred ones too
  std::uint64_t total_body_length = 0;  // SQLite's LENGTH of the bodies: characters, not bytes
};

// Opens (creating when missing) <kivery>/<perch id>/spool.db with its table in place, creating
// the perch directory too. An id that names no perch is an error and nothing is created.
Result<Database, StorageError> open_spool(std::string_view perch_id,
                                          const std::filesystem::path& kivery);

// Inserts one message (ttl 0, not delivered, not deferred) and then writes the empty
// ".has-messages" marker beside the spool; a marker that cannot be written is ignored.
Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body,
                                           const std::filesystem::path& kivery);

// Messages not delivered and not expired; one whose expiry is the current second still counts.
Result<std::uint64_t, StorageError> pending_count(std::string_view perch_id,
                                                  const std::filesystem::path& kivery);

Result<SpoolCapacity, StorageError> spool_capacity(std::string_view perch_id,
                                                   const std::filesystem::path& kivery);

// Whole seconds since the UNIX epoch. Raises FatalError "System clock before UNIX epoch".
std::uint64_t unix_now_secs();

// ---- Taking messages out -------------------------------------------------------------------

// One row that waits for its perch.
struct SpooledMessage {
  std::int64_t id = 0;  // the row's id; rows are numbered in the order they were queued
  std::string from_id;
  std::string body;
  std::uint64_t created_at = 0;  // seconds since the UNIX epoch
};

// The rows not delivered and not expired (the rows pending_count counts), oldest first. A text
// column that holds another type reads as empty text.
Result<std::vector<SpooledMessage>, StorageError> waiting_messages(
    std::string_view perch_id, const std::filesystem::path& kivery);

// Marks one row delivered, but only when it was not already: true when this call made the
// change, false when another reader had taken the row first (or there is no such row). Of any
// number of readers racing for one row, exactly one gets true.
Result<bool, StorageError> claim_message(std::string_view perch_id, std::int64_t message_id,
                                         const std::filesystem::path& kivery);

}  // namespace kiv
