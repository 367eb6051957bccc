#pragma once
// The message spool of a perch: "spool.db" in the perch directory, a SQLite database in WAL
// mode in which messages wait until the perch picks them up. Every operation opens its own
// connection and closes it before returning, but for a take or a ring, which holds one from its
// start to its end (HeldSpool below). The CREATE TABLE text and the open sequence are
// shared with the perch sessions that read the spool; keep both as they are.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_id.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace kiv {

struct SpoolCapacity {
  std::uint64_t message_count = 0;      // every row: delivered, expired and deferred ones too
  std::uint64_t total_body_length = 0;  // SQLite's LENGTH of the bodies: characters, not bytes
};

// Opens (creating when missing) <perch>/spool.db with its table in place, creating the perch
// directory too.
Result<Database, StorageError> open_spool(const std::filesystem::path& perch);
// The same for <kivery>/<perch id>. An id that names no perch is an error and nothing is created.
Result<Database, StorageError> open_spool(std::string_view perch_id,
                                          const std::filesystem::path& kivery);

// Inserts one message (ttl 0, not delivered, not deferred) and then writes the empty
// ".has-messages" marker beside the spool; a marker that cannot be written is ignored. A spool
// that was retired while it was open (retire_empty_spool) is left for the perch's name, where
// the message goes once more.
Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body,
                                           const std::filesystem::path& kivery);
// The same with the message's ids, kept in the table "message_refs" beside `messages` (whose
// own table stays as it is, for every reader of the spool), in the one transaction of the row.
Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body, const MessageRefs& refs,
                                           const std::filesystem::path& kivery);

// Messages not delivered and not expired; one whose expiry is the current second still counts.
// Of the perch directory, or of the perch id under the kivery (as open_spool).
Result<std::uint64_t, StorageError> pending_count(const std::filesystem::path& perch);
Result<std::uint64_t, StorageError> pending_count(std::string_view perch_id,
                                                  const std::filesystem::path& kivery);

Result<SpoolCapacity, StorageError> spool_capacity(const std::filesystem::path& perch);
Result<SpoolCapacity, StorageError> spool_capacity(std::string_view perch_id,
                                                   const std::filesystem::path& kivery);

// For a perch directory moved aside to be removed (ended_perch.h): whether its spool holds
// nothing that waits, neither a row that pending_count counts nor an answer waited for. One that
// holds nothing is closed to every writer in the same transaction, so that a sender that opened
// it before the move fails to insert instead of storing its message in a file about to be
// removed, and enqueue_message, which sees its spool moved, sends to the perch's name again. The
// error when it cannot be read.
Result<bool, StorageError> retire_empty_spool(const std::filesystem::path& perch);

// Whole seconds since the UNIX epoch. Raises FatalError "System clock before UNIX epoch".
std::uint64_t unix_now_secs();

// ---- The receiving side --------------------------------------------------------------------
//
// kiv's own receiver stores what reaches a perch in its spool, and readers take messages out of
// it. Beside `messages` the receiving side keeps two tables of its own, made on first use:
// "arrivals" (for a row the receiver stored: when it arrived, to the millisecond, and how) and
// "claims" (which process is taking a row, by pid and process identity). A row without ids in
// "message_refs" (queued by an older sender) gets its message id from the first reader that
// sees it, kept so that every reader shows the same one. Taking is at least
// once: a reader claims rows, writes them out, and only then deletes them; a claim whose process
// is gone (or whose pid now names another process) no longer holds, so a reader killed at any
// moment loses nothing. Taken rows are deleted (the receiving side is the only place that
// deletes rows), so they no longer count against the spool's size. These operations take the
// perch's directory and open their own connection, or a spool a take or a ring holds (below).

// A message kiv's receiver took over TCP.
struct ArrivedMessage {
  std::string from_id;
  std::string body;
  std::string received_at;  // UTC ISO 8601 with milliseconds
  MessageRefs refs = {};    // the receiver gives a message that came without an id one
};

// The perch's spool with the receiving side's tables in place, for a receiver that stores many
// times over one connection (the connection belongs to the caller).
Result<Database, StorageError> open_receiving_spool(const std::filesystem::path& perch);

// Stores the messages as waiting rows (ttl 0, not delivered, not deferred) with their arrival,
// all in one transaction, which is on disk when this returns; then marks `perch`: a
// ".has-messages" that is there gets a new modification time, one that is missing is made. `spool`
// is a connection from open_receiving_spool of that perch.
Result<void, StorageError> store_arrived(Database& spool, const std::filesystem::path& perch,
                                         const std::vector<ArrivedMessage>& messages);

// A receiver's connection to its perch's spool (as open_receiving_spool makes it) with the
// statements of a batch prepared once for all the batches it stores: a batch then costs its
// steps and its commit, not the parsing of five statements. The statements go before the
// connection (they are declared after it).
struct StoringSpool {
  Database db;
  Statement begin;
  Statement commit;
  Statement insert;
  Statement arrival;
  Statement refs;
};

Result<StoringSpool, StorageError> open_storing_spool(const std::filesystem::path& perch);

// store_arrived over a storing spool of `perch`.
Result<void, StorageError> store_arrived(StoringSpool& spool, const std::filesystem::path& perch,
                                         const std::vector<ArrivedMessage>& messages);

// A message taken from elsewhere than this machine (the hub), which may hand it over again.
struct HandedMessage {
  std::string from_id;
  std::string body;
  MessageRefs refs = {};  // with a message id
};

// Stores as waiting rows (as a queued message, ttl 0) those of the messages whose message id this
// spool never received this way before, and records their ids in the table "received_ids" (made
// on first use, and kept when the rows are taken), all in one transaction; then marks `perch` as
// enqueue_message does when any was stored. The number stored. `spool` is a connection from
// open_receiving_spool of that perch.
Result<std::size_t, StorageError> store_received_once(Database& spool,
                                                      const std::filesystem::path& perch,
                                                      const std::vector<HandedMessage>& messages);

// One waiting row.
struct SpooledMessage {
  std::int64_t id = 0;  // rows are numbered in the order they arrived
  std::string from_id;
  std::string body;
  std::uint64_t created_at = 0;  // seconds since the UNIX epoch
  // For a row kiv's receiver stored: its arrival to the millisecond; none for a queued row.
  std::optional<std::string> received_at;
  bool via_tcp = false;   // the receiver took it over TCP (else it was queued in the spool)
  MessageRefs refs = {};  // always with a message id
};

// The rows not delivered and not expired whose id is above `after_id`, oldest first, claimed or
// not. Changes nothing but the ids given to rows that had none (when the spool may not be
// written, those ids hold for this read only). A text column that holds another type reads as
// empty text.
Result<std::vector<SpooledMessage>, StorageError> messages_after(const std::filesystem::path& perch,
                                                                 std::int64_t after_id);

// Claims for this process, in one transaction, every waiting row that no running process has
// claimed (claims of processes that are gone, or of an earlier run of a reused pid, are taken
// over) and that no running answer wait (below) holds, and returns them oldest first. Of readers
// racing for a row, exactly one gets it. When no row waits at all, ".has-messages" goes. Rows
// that readers before the claims table marked delivered leave in the same transaction.
Result<std::vector<SpooledMessage>, StorageError> claim_waiting(const std::filesystem::path& perch);

// ---- One connection for a whole take or ring --------------------------------------------------
//
// A take holds its perch's spool from its first claim to its removal, and a ring from the start
// of its wait to its finish: each step is then a transaction on that one connection instead of
// an open, a transaction and a close (the last close of a spool checkpoints and removes its
// write-ahead log, which the next open makes anew, with syncs each time). The held connection's
// own commits are not synced (SQLite's synchronous NORMAL, which keeps the spool whole): what a
// reader writes needs no durability, since claims and waits name processes that a stopped
// machine no longer runs, and a removal that a stopped machine forgets shows its messages once
// more, as a reader that dies before removing does. Senders and receivers sync their rows.
// The functions of the sections above and below that take a perch's directory hold its spool for
// one call.

struct HeldSpool {
  std::filesystem::path perch;
  Database db;
};

Result<HeldSpool, StorageError> hold_spool(const std::filesystem::path& perch);
// Whether any message waits on the held connection (pending_count's rows, found at the first).
Result<bool, StorageError> anything_pending(HeldSpool& spool);

// The most one batch of a take holds; a batch holds at least one message however long it is.
struct TakeBound {
  std::size_t messages = SIZE_MAX;
  std::size_t bytes = SIZE_MAX;  // of the bodies
};

struct TakenBatch {
  std::vector<SpooledMessage> messages;  // oldest first
  std::int64_t looked_to = 0;            // the next batch looks at the rows above this id
  bool more = false;                     // rows beyond the bound wait
};

// claim_waiting for the rows above `after_id`, as many as the bound allows, in one transaction.
// Rows that earlier readers marked delivered among those it passes leave in that transaction
// too. When no row waits above `after_id`, ".has-messages" goes (as claim_waiting's).
Result<TakenBatch, StorageError> claim_waiting(HeldSpool& spool, std::int64_t after_id,
                                               const TakeBound& bound);
// messages_after for the rows above `after_id`, as many as the bound allows.
Result<TakenBatch, StorageError> messages_after(HeldSpool& spool, std::int64_t after_id,
                                                const TakeBound& bound);
Result<void, StorageError> remove_taken(HeldSpool& spool, const std::vector<std::int64_t>& ids);
Result<void, StorageError> release_claims(HeldSpool& spool, const std::vector<std::int64_t>& ids);

// ---- Waiting for an answer (kiv ring) ---------------------------------------------------------
//
// A process that waits for the answer of one perch to one question records its wait in the
// spool (table "rings"): while it runs, the rows that it would take (below) are left to it by
// claim_waiting. A wait whose process is gone no longer holds, and an answer to its question
// is then for every reader.

struct AnswerWait {
  std::int64_t id = 0;           // the wait's own number
  std::int64_t after_id = 0;     // rows above this id arrived after the wait began
  std::string question_id = {};  // the message id of the question
};

// Records that this process waits for an answer from `from_id` to the question `question_id`.
Result<AnswerWait, StorageError> begin_answer_wait(const std::filesystem::path& perch,
                                                   std::string_view from_id,
                                                   std::string_view question_id);

// Claims for this process the first row from `from_id` that arrived after the wait began, that
// answers the wait's question or names no question, and that no running process holds; none
// while there is no such row. A row that answers another question is never the answer.
Result<std::optional<SpooledMessage>, StorageError> claim_answer(const std::filesystem::path& perch,
                                                                 const AnswerWait& wait,
                                                                 std::string_view from_id);

// Ends the wait: rows from that perch are for every reader again.
Result<void, StorageError> end_answer_wait(const std::filesystem::path& perch,
                                           const AnswerWait& wait);

// Deletes the rows once their messages were written out, with their arrivals and claims. Then
// ".has-messages" goes if nothing waits any more (rows another reader has claimed still wait); a
// take that fails before this leaves it.
Result<void, StorageError> remove_taken(const std::filesystem::path& perch,
                                        const std::vector<std::int64_t>& ids);

// Gives back rows this process claimed but did not hand on (the reader it took them for will
// never write them out): they wait for every reader again, and the marker says so. Claims of
// other processes are left alone.
Result<void, StorageError> release_claims(const std::filesystem::path& perch,
                                          const std::vector<std::int64_t>& ids);

// remove_taken of the answer's row and end_answer_wait, in one transaction (the marker as for
// remove_taken).
Result<void, StorageError> finish_answer_wait(const std::filesystem::path& perch,
                                              const AnswerWait& wait, std::int64_t answer_id);

// The same on a held spool.
Result<AnswerWait, StorageError> begin_answer_wait(HeldSpool& spool, std::string_view from_id,
                                                   std::string_view question_id);
Result<std::optional<SpooledMessage>, StorageError> claim_answer(HeldSpool& spool,
                                                                 const AnswerWait& wait,
                                                                 std::string_view from_id);
Result<void, StorageError> end_answer_wait(HeldSpool& spool, const AnswerWait& wait);
Result<void, StorageError> finish_answer_wait(HeldSpool& spool, const AnswerWait& wait,
                                              std::int64_t answer_id);

}  // namespace kiv
