#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <variant>

#include <sqlite3.h>

#include "common/fatal.h"
#include "common/files.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed gain them on open; on a current table both fail
// because the column exists, which is expected.
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A spool retired for its removal: "messages" becomes a view that holds nothing, so that a
// writer's insert fails, and the CREATE TABLE IF NOT EXISTS of an open finds it there.
constexpr const char* kRetire =
    "DROP TABLE messages; CREATE VIEW messages AS SELECT 0 AS id, '' AS from_id WHERE 0";
constexpr const char* kHasRings =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'rings'";
constexpr const char* kCountRings = "SELECT COUNT(*) FROM rings";
constexpr const char* kPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Whether any row waits: found at the first waiting row, where a count reads the whole table (a
// take in batches looks after each batch, with the rest of a large backlog still there).
constexpr const char* kAnyPending =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))";

// The receiving side's own tables (see spool.h).
constexpr const char* kCreateArrivals =
    "CREATE TABLE IF NOT EXISTS arrivals (message_id INTEGER PRIMARY KEY, "
    "received_at TEXT NOT NULL, via TEXT NOT NULL)";
constexpr const char* kCreateClaims =
    "CREATE TABLE IF NOT EXISTS claims (message_id INTEGER PRIMARY KEY, "
    "pid INTEGER NOT NULL, identity TEXT NOT NULL)";
constexpr const char* kCreateRings =
    "CREATE TABLE IF NOT EXISTS rings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pid INTEGER NOT NULL, identity TEXT NOT NULL, from_id TEXT NOT NULL, "
    "after_id INTEGER NOT NULL, question_id TEXT NOT NULL DEFAULT '')";
// A rings table made before waits named their question gains the column; on a current table
// this fails because the column exists. An old wait names none and takes any answer, as then.
constexpr const char* kAddQuestion =
    "ALTER TABLE rings ADD COLUMN question_id TEXT NOT NULL DEFAULT ''";
// A message's ids, by its row in `messages`.
constexpr const char* kCreateRefs =
    "CREATE TABLE IF NOT EXISTS message_refs (row_id INTEGER PRIMARY KEY, "
    "message_id TEXT NOT NULL, in_reply_to TEXT NOT NULL DEFAULT '')";
// The ids of the messages a receiver took from elsewhere (the hub), kept when their rows are
// taken, so that a message handed over again is never stored twice.
constexpr const char* kCreateReceived =
    "CREATE TABLE IF NOT EXISTS received_ids (message_id TEXT PRIMARY KEY)";
constexpr const char* kInsertRefs =
    "INSERT OR REPLACE INTO message_refs (row_id, message_id, in_reply_to) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertRing =
    "INSERT INTO rings (pid, identity, from_id, after_id, question_id) "
    "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence "
    "WHERE name = 'messages'), ?4)";
constexpr const char* kRings =
    "SELECT id, pid, identity, from_id, after_id, question_id FROM rings";
// The statements on many rows at once take their ids as one JSON array, bound as ?1
// (ids_json): a batch then costs one statement per table, not one per row and table.
constexpr const char* kDeleteRings =
    "DELETE FROM rings WHERE id IN (SELECT value FROM json_each(?1))";
constexpr const char* kInsertArrival =
    "INSERT INTO arrivals (message_id, received_at, via) VALUES (?1, ?2, 'tcp')";
constexpr const char* kWaitingAfter =
    "SELECT m.id, m.from_id, m.body, m.created_at, a.received_at, a.via, c.pid, c.identity, "
    "r.message_id, r.in_reply_to "
    "FROM messages m LEFT JOIN arrivals a ON a.message_id = m.id "
    "LEFT JOIN claims c ON c.message_id = m.id "
    "LEFT JOIN message_refs r ON r.row_id = m.id WHERE m.delivered = 0 AND "
    "(m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?1) AND m.id > ?2 ORDER BY m.id";
// The rows a batch looks at: waiting ones, and ones earlier readers marked delivered, which
// a take passes and deletes.
constexpr const char* kScanAfter =
    "SELECT m.id, m.from_id, m.body, m.created_at, a.received_at, a.via, c.pid, c.identity, "
    "r.message_id, r.in_reply_to, m.delivered "
    "FROM messages m LEFT JOIN arrivals a ON a.message_id = m.id "
    "LEFT JOIN claims c ON c.message_id = m.id "
    "LEFT JOIN message_refs r ON r.row_id = m.id WHERE m.id > ?2 AND (m.delivered <> 0 OR "
    "m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?1) ORDER BY m.id";
constexpr const char* kClaim =
    "INSERT OR REPLACE INTO claims (message_id, pid, identity) "
    "SELECT value, ?2, ?3 FROM json_each(?1)";
constexpr const char* kDeleteMessages =
    "DELETE FROM messages WHERE id IN (SELECT value FROM json_each(?1))";
constexpr const char* kDeleteArrivals =
    "DELETE FROM arrivals WHERE message_id IN (SELECT value FROM json_each(?1))";
constexpr const char* kDeleteClaims =
    "DELETE FROM claims WHERE message_id IN (SELECT value FROM json_each(?1))";
constexpr const char* kDeleteRefs =
    "DELETE FROM message_refs WHERE row_id IN (SELECT value FROM json_each(?1))";
// The same deletes for a batch whose ids are every id from ?1 to ?2: a range is deleted in
// the tables' order, where a list of ids seeks each row anew; and where the range holds every
// row of a table, the table is emptied whole, which SQLite does without visiting each row.
struct RangeDelete {
  // The table's lowest and highest key, each its own query: one query of both reads every row.
  const char* bounds;
  const char* range;
  const char* all;
};
constexpr RangeDelete kRangeDeletes[] = {
    {"SELECT (SELECT MIN(id) FROM messages), (SELECT MAX(id) FROM messages)",
     "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", "DELETE FROM messages"},
    {"SELECT (SELECT MIN(message_id) FROM arrivals), (SELECT MAX(message_id) FROM arrivals)",
     "DELETE FROM arrivals WHERE message_id BETWEEN ?1 AND ?2", "DELETE FROM arrivals"},
    {"SELECT (SELECT MIN(message_id) FROM claims), (SELECT MAX(message_id) FROM claims)",
     "DELETE FROM claims WHERE message_id BETWEEN ?1 AND ?2", "DELETE FROM claims"},
    {"SELECT (SELECT MIN(row_id) FROM message_refs), (SELECT MAX(row_id) FROM message_refs)",
     "DELETE FROM message_refs WHERE row_id BETWEEN ?1 AND ?2", "DELETE FROM message_refs"},
};
constexpr const char* kReleaseClaims =
    "DELETE FROM claims WHERE message_id IN (SELECT value FROM json_each(?1)) AND pid = ?2 AND "
    "identity = ?3";
constexpr const char* kCount = "SELECT COUNT(*) FROM messages";
constexpr const char* kBodyLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// Runs a query whose one row holds one non-negative integer.
Result<std::uint64_t, StorageError> query_count(Database& db, const char* sql,
                                                std::optional<std::int64_t> param) {
  auto statement = prepare(db, sql);
  if (!statement) return unexpected(statement.error());
  if (param) {
    if (auto r = bind_int64(*statement, 1, *param); !r) return unexpected(r.error());
  }
  auto row = step(*statement);
  if (!row) return unexpected(row.error());
  const auto value = *row ? column_int64(*statement, 0) : std::nullopt;
  if (!value || *value < 0) {
    return unexpected(StorageError{0, std::string("not an unsigned count: ") + sql});
  }
  return static_cast<std::uint64_t>(*value);
}

std::int64_t now_for_sql() {
  return static_cast<std::int64_t>(unix_now_secs());
}

// The refusal of an id that names no perch, before anything is created for it.
StorageError not_a_perch_id(std::string_view perch_id) {
  return StorageError{0, "not a perch id: \"" + lossy_utf8(perch_id) + "\""};
}

// An entry in the perch directory's place that is not a directory is left to SQLite, which then
// cannot open the spool.
Result<Database, StorageError> open_spool_in(const fs::path& dir) {
  const fs::path kivery = dir.parent_path();
  if (auto refused = untrusted_entries({kivery.parent_path(), kivery}, nullptr)) {
    return unexpected(StorageError{0, *refused});
  }
  if (auto made = make_directory(dir);
      !made && made.error().fault == DirectoryFault::CannotCreate) {
    return unexpected(StorageError{
        0, "cannot create perch directory " + path_text(dir) + ": " + made.error().cause});
  }
  const fs::path store = perch_entry(dir, PerchEntry::Spool);
  if (auto refused = untrusted_entries({dir}, &store)) return unexpected(StorageError{0, *refused});
  auto db = open_wal_database(store);
  if (!db) return db;
  if (auto r = exec(*db, kCreateTable); !r) return unexpected(r.error());
  (void)exec(*db, kAddDelivered);
  (void)exec(*db, kAddDeferred);
  return db;
}

// One row's ids, with a prepared kInsertRefs.
Result<void, StorageError> insert_refs(Statement& insert, std::int64_t row_id,
                                       const MessageRefs& refs) {
  for (auto r : {bind_int64(insert, 1, row_id), bind_text(insert, 2, refs.message_id),
                 bind_text(insert, 3, refs.in_reply_to)}) {
    if (!r) return r;
  }
  if (auto r = step(insert); !r) return unexpected(r.error());
  return reset(insert);
}

// The rows and their arrivals, within the caller's transaction. A statement that a failed step
// left unfinished is reset before it is bound again.
Result<void, StorageError> insert_arrived(Database& db, Statement& insert, Statement& arrival,
                                          Statement& refs,
                                          const std::vector<ArrivedMessage>& messages) {
  for (Statement* statement : {&insert, &arrival, &refs}) (void)reset(*statement);
  const std::int64_t now = now_for_sql();
  for (const ArrivedMessage& m : messages) {
    for (auto r : {bind_text(insert, 1, m.from_id), bind_text(insert, 2, m.body),
                   bind_int64(insert, 3, now), bind_int64(insert, 4, 0)}) {
      if (!r) return r;
    }
    if (auto r = step(insert); !r) return unexpected(r.error());
    if (auto r = reset(insert); !r) return r;
    for (auto r :
         {bind_int64(arrival, 1, last_insert_id(db)), bind_text(arrival, 2, m.received_at)}) {
      if (!r) return r;
    }
    if (auto r = step(arrival); !r) return unexpected(r.error());
    if (auto r = reset(arrival); !r) return r;
    if (auto r = insert_refs(refs, last_insert_id(db), m.refs); !r) return r;
  }
  return {};
}

// Runs a prepared statement that returns no rows, such as BEGIN or COMMIT, and resets it.
Result<void, StorageError> run_prepared(Statement& statement) {
  auto ran = step(statement);
  (void)reset(statement);
  if (!ran) return unexpected(ran.error());
  return {};
}

// This process as a claimer: its pid and identity, read once.
const std::pair<std::uint32_t, std::string>& this_claimer() {
  static const std::pair<std::uint32_t, std::string> claimer{
      current_pid(), process_identity(current_pid()).value_or("")};
  return claimer;
}

// The ids as the JSON array that the statements on many rows read.
std::string ids_json(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (const std::int64_t id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  text += ']';
  return text;
}

// Runs a statement on many rows once for all the ids, within the caller's transaction.
Result<void, StorageError> for_ids(Database& db, const char* sql,
                                   const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto statement = prepare(db, sql);
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_text(*statement, 1, ids_json(ids)); !r) return r;
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return {};
}

// The same with this process's pid and identity as ?2 and ?3.
Result<void, StorageError> for_ids_of_this_process(Database& db, const char* sql,
                                                   const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto statement = prepare(db, sql);
  if (!statement) return unexpected(statement.error());
  const auto& [pid, identity] = this_claimer();
  for (auto r : {bind_text(*statement, 1, ids_json(ids)), bind_int64(*statement, 2, pid),
                 bind_text(*statement, 3, identity)}) {
    if (!r) return r;
  }
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return {};
}

struct WaitingRow {
  SpooledMessage message;
  std::optional<std::uint32_t> claimer_pid;
  std::string claimer_identity;
};

// The waiting row at the statement's current row (of kWaitingAfter or kScanAfter).
WaitingRow read_row(Statement& statement) {
  WaitingRow w;
  SpooledMessage& m = w.message;
  m.id = column_int64(statement, 0).value_or(0);
  m.from_id = column_text(statement, 1).value_or("");
  m.body = column_text(statement, 2).value_or("");
  m.created_at =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, column_int64(statement, 3).value_or(0)));
  m.received_at = column_text(statement, 4);
  m.via_tcp = column_text(statement, 5) == std::optional<std::string>("tcp");
  if (const auto pid = column_int64(statement, 6); pid && *pid >= 0 && *pid <= 0xFFFFFFFF) {
    w.claimer_pid = static_cast<std::uint32_t>(*pid);
  }
  w.claimer_identity = column_text(statement, 7).value_or("");
  m.refs.message_id = column_text(statement, 8).value_or("");
  m.refs.in_reply_to = column_text(statement, 9).value_or("");
  return w;
}

Result<std::vector<WaitingRow>, StorageError> waiting_after(Database& db, std::int64_t after_id) {
  auto statement = prepare(db, kWaitingAfter);
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_int64(*statement, 1, now_for_sql()); !r) return unexpected(r.error());
  if (auto r = bind_int64(*statement, 2, after_id); !r) return unexpected(r.error());
  std::vector<WaitingRow> rows;
  for (;;) {
    auto row = step(*statement);
    if (!row) return unexpected(row.error());
    if (!*row) break;
    rows.push_back(read_row(*statement));
  }
  return rows;
}

// A claim or a wait holds while the process it names runs as it did then.
bool holder_runs(std::int64_t pid, const std::string& identity) {
  return pid > 0 && pid <= 0xFFFFFFFF &&
         is_process_running_as(static_cast<std::uint32_t>(pid), identity);
}

struct RingRow {
  std::int64_t id = 0;
  std::string from_id;
  std::int64_t after_id = 0;
  std::string question_id;  // empty for a wait recorded before waits named their question
};

// Whether the row is an answer the wait takes: from its perch, arrived after it began, and
// answering its question or none.
bool answers(const SpooledMessage& row, std::string_view from_id, std::int64_t after_id,
             std::string_view question_id) {
  return row.from_id == from_id && row.id > after_id &&
         (row.refs.in_reply_to.empty() || question_id.empty() ||
          row.refs.in_reply_to == question_id);
}

bool any_without_id(const std::vector<WaitingRow>& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const WaitingRow& w) { return w.message.refs.message_id.empty(); });
}

// Gives every row without a message id a new one, kept in the spool (within the caller's
// transaction).
Result<void, StorageError> give_ids(Database& db, std::vector<WaitingRow>& rows) {
  if (!any_without_id(rows)) return {};
  auto insert = prepare(db, kInsertRefs);
  if (!insert) return unexpected(insert.error());
  for (WaitingRow& w : rows) {
    MessageRefs& refs = w.message.refs;
    if (!refs.message_id.empty()) continue;
    refs.message_id = new_message_id();
    if (auto r = insert_refs(*insert, w.message.id, refs); !r) return r;
  }
  return {};
}

// The answer waits whose processes run; those of processes that are gone are deleted (within the
// caller's transaction).
Result<std::vector<RingRow>, StorageError> running_waits(Database& db) {
  auto statement = prepare(db, kRings);
  if (!statement) return unexpected(statement.error());
  std::vector<RingRow> running;
  std::vector<std::int64_t> gone;
  for (;;) {
    auto row = step(*statement);
    if (!row) return unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = column_int64(*statement, 0).value_or(0);
    if (!holder_runs(column_int64(*statement, 1).value_or(0),
                     column_text(*statement, 2).value_or(""))) {
      gone.push_back(id);
      continue;
    }
    running.push_back(RingRow{id, column_text(*statement, 3).value_or(""),
                              column_int64(*statement, 4).value_or(0),
                              column_text(*statement, 5).value_or("")});
  }
  if (auto r = for_ids(db, kDeleteRings, gone); !r) return unexpected(r.error());
  return running;
}

// Claims the rows for this process (within the caller's transaction).
Result<void, StorageError> claim_rows(Database& db, const std::vector<SpooledMessage>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const SpooledMessage& row : rows) ids.push_back(row.id);
  return for_ids_of_this_process(db, kClaim, ids);
}

// Runs `body` in one write transaction, which it commits when `body` succeeds and rolls back
// otherwise.
template <typename T, typename F>
Result<T, StorageError> in_transaction(Database& db, F body) {
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return unexpected(r.error());
  Result<T, StorageError> result = body();
  if (result) {
    if (auto r = exec(db, "COMMIT"); !r) result = unexpected(r.error());
  }
  if (!result) (void)exec(db, "ROLLBACK");
  return result;
}

// Deletes the rows whose messages were written out, with their arrivals, claims and ids.
Result<void, StorageError> delete_taken(Database& db, std::vector<std::int64_t> ids) {
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // A batch that holds every id of its range (the usual take of a backlog) goes by range; one
  // with gaps, where rows that are not its own may be, by its list.
  const std::int64_t first = ids.front();
  const std::int64_t last = ids.back();
  if (last - first == static_cast<std::int64_t>(ids.size()) - 1) {
    for (const RangeDelete& table : kRangeDeletes) {
      auto bounds = prepare(db, table.bounds);
      if (!bounds) return unexpected(bounds.error());
      if (auto r = step(*bounds); !r) return unexpected(r.error());
      const auto lowest = column_int64(*bounds, 0);
      const auto highest = column_int64(*bounds, 1);
      if (!lowest || !highest) continue;  // the table holds no row
      const bool all = *lowest >= first && *highest <= last;
      auto statement = prepare(db, all ? table.all : table.range);
      if (!statement) return unexpected(statement.error());
      if (!all) {
        for (auto r : {bind_int64(*statement, 1, first), bind_int64(*statement, 2, last)}) {
          if (!r) return r;
        }
      }
      if (auto r = step(*statement); !r) return unexpected(r.error());
    }
    return {};
  }
  for (const char* sql : {kDeleteMessages, kDeleteArrivals, kDeleteClaims, kDeleteRefs}) {
    if (auto r = for_ids(db, sql, ids); !r) return r;
  }
  return {};
}

// What one batch's look at the rows above an id found.
struct Scanned {
  std::vector<WaitingRow> rows;    // in the batch, oldest first
  std::vector<std::int64_t> done;  // rows earlier readers marked delivered
  std::int64_t looked_to = 0;      // the last row looked at
  bool more = false;               // a row beyond the bound
  bool any_waiting = false;        // a waiting row above the id, in the batch or not
};

// Looks at the rows above `after_id` in id order, one at a time, and keeps those `keep` accepts
// until the bound is reached: the batch's memory is the bound's, whatever the backlog.
template <typename Keep>
Result<Scanned, StorageError> scan_after(Database& db, std::int64_t after_id,
                                         const TakeBound& bound, Keep keep) {
  auto statement = prepare(db, kScanAfter);
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_int64(*statement, 1, now_for_sql()); !r) return unexpected(r.error());
  if (auto r = bind_int64(*statement, 2, after_id); !r) return unexpected(r.error());
  Scanned scanned;
  scanned.looked_to = after_id;
  std::size_t bytes = 0;
  for (;;) {
    auto row = step(*statement);
    if (!row) return unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = column_int64(*statement, 0).value_or(0);
    if (column_int64(*statement, 10).value_or(0) != 0) {
      scanned.done.push_back(id);
      scanned.looked_to = id;
      continue;
    }
    scanned.any_waiting = true;
    WaitingRow w = read_row(*statement);
    if (keep(w)) {
      const std::size_t length = w.message.body.size();
      if (!scanned.rows.empty() && (scanned.rows.size() >= bound.messages || bytes >= bound.bytes ||
                                    length > bound.bytes - bytes)) {
        scanned.more = true;
        break;
      }
      bytes += length;
      scanned.rows.push_back(std::move(w));
    }
    scanned.looked_to = id;
  }
  return scanned;
}

TakenBatch batch_of(Scanned&& scanned) {
  TakenBatch batch;
  batch.looked_to = scanned.looked_to;
  batch.more = scanned.more;
  for (WaitingRow& row : scanned.rows) batch.messages.push_back(std::move(row.message));
  return batch;
}

// A receiver's batch marks the perch as a send does, but where the marker is there already only
// its time is set anew: one change that every watch of the perch reports at once, where writing
// a new marker and renaming it into place made a file and a rename for every batch. A marker
// that is missing (taken away by a take), or that is no plain file, is written anew.
void mark_stored(const fs::path& perch) {
  const fs::path marker = perch_entry(perch, PerchEntry::HasMessages);
  std::error_code ec;
  if (fs::symlink_status(marker, ec).type() == fs::file_type::regular) {
    fs::last_write_time(marker, fs::file_time_type::clock::now(), ec);
    if (!ec) return;
  }
  (void)write_perch_marker(perch, PerchEntry::HasMessages);
}

// After a take has committed, the marker goes once nothing waits (claimed rows still wait: their
// reader may yet fail). It is removed before the second look, so that a message stored meanwhile,
// whose writer marks the perch only after its commit, is either seen by that look or marks the
// perch again itself. A count that cannot be made leaves the marker.
void settle_marker(Database& db, const fs::path& perch) {
  const auto waiting = query_count(db, kAnyPending, now_for_sql());
  if (!waiting || *waiting > 0) return;
  std::error_code ec;
  if (!fs::remove(perch_entry(perch, PerchEntry::HasMessages), ec)) return;
  const auto again = query_count(db, kAnyPending, now_for_sql());
  if (!again || *again > 0) (void)write_perch_marker(perch, PerchEntry::HasMessages);
}

}  // namespace

Result<Database, StorageError> open_spool(const fs::path& perch) {
  return open_spool_in(perch);
}

Result<Database, StorageError> open_spool(std::string_view perch_id, const fs::path& kivery) {
  auto perch = perch_dir(kivery, perch_id);
  if (!perch) return unexpected(not_a_perch_id(perch_id));
  return open_spool_in(*perch);
}

namespace {

// Whether the spool file `db` opened is no longer the one at its path: the perch was moved aside
// to be removed while this sender had it open (ended_perch.h).
bool spool_moved(Database& db) {
  int moved = 0;
  return sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

// Opens the perch's spool and runs `insert` on it, then marks the perch. A spool that was moved
// aside while it was open refuses the insert (retire_empty_spool closed it): the message goes to
// the perch's name again once, where the spool is made anew.
template <typename F>
Result<void, StorageError> store_queued(const fs::path& perch, F insert) {
  for (int tries = 0;; ++tries) {
    auto db = open_spool_in(perch);
    if (!db) return unexpected(db.error());
    auto inserted = insert(*db);
    if (!inserted && tries == 0 && spool_moved(*db)) continue;
    if (!inserted) return unexpected(inserted.error());
    break;
  }
  // The marker only tells the perch to look; the row is what counts, so a failure is ignored.
  (void)write_perch_marker(perch, PerchEntry::HasMessages);
  return {};
}

}  // namespace

Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body, const fs::path& kivery) {
  const auto perch = perch_dir(kivery, perch_id);
  if (!perch) return unexpected(not_a_perch_id(perch_id));
  return store_queued(*perch, [&](Database& db) -> Result<void, StorageError> {
    auto statement = prepare(db, kInsert);
    if (!statement) return unexpected(statement.error());
    for (auto r : {bind_text(*statement, 1, from_id), bind_text(*statement, 2, body),
                   bind_int64(*statement, 3, now_for_sql()), bind_int64(*statement, 4, 0)}) {
      if (!r) return unexpected(r.error());
    }
    if (auto r = step(*statement); !r) return unexpected(r.error());
    return {};
  });
}

Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body, const MessageRefs& refs,
                                           const fs::path& kivery) {
  const auto perch = perch_dir(kivery, perch_id);
  if (!perch) return unexpected(not_a_perch_id(perch_id));
  return store_queued(*perch, [&](Database& db) -> Result<void, StorageError> {
    // Prepared and bound before the write lock is taken, so that the lock is held only for the
    // two steps and the commit: many senders at once then wait for one another about as long as
    // for a single insert. The ids' table is made under that lock, in the same commit, where the
    // spool is new (the insert of ids cannot be prepared before it exists).
    auto statement = prepare(db, kInsert);
    if (!statement) return unexpected(statement.error());
    auto insert = prepare(db, kInsertRefs);
    for (auto r : {bind_text(*statement, 1, from_id), bind_text(*statement, 2, body),
                   bind_int64(*statement, 3, now_for_sql()), bind_int64(*statement, 4, 0)}) {
      if (!r) return unexpected(r.error());
    }
    auto inserted =
        in_transaction<std::monostate>(db, [&]() -> Result<std::monostate, StorageError> {
          if (!insert) {
            if (auto r = exec(db, kCreateRefs); !r) return unexpected(r.error());
            insert = prepare(db, kInsertRefs);
            if (!insert) return unexpected(insert.error());
          }
          if (auto r = step(*statement); !r) return unexpected(r.error());
          if (auto r = insert_refs(*insert, last_insert_id(db), refs); !r) {
            return unexpected(r.error());
          }
          return std::monostate();
        });
    if (!inserted) return unexpected(inserted.error());
    return {};
  });
}

Result<bool, StorageError> retire_empty_spool(const fs::path& perch) {
  auto db = open_wal_database(perch_entry(perch, PerchEntry::Spool));
  if (!db) return unexpected(db.error());
  return in_transaction<bool>(*db, [&]() -> Result<bool, StorageError> {
    const auto pending = query_count(*db, kPending, now_for_sql());
    if (!pending) return unexpected(pending.error());
    if (*pending > 0) return false;
    const auto has_rings = query_count(*db, kHasRings, std::nullopt);
    if (!has_rings) return unexpected(has_rings.error());
    if (*has_rings > 0) {
      const auto rings = query_count(*db, kCountRings, std::nullopt);
      if (!rings) return unexpected(rings.error());
      if (*rings > 0) return false;
    }
    if (auto r = exec(*db, kRetire); !r) return unexpected(r.error());
    return true;
  });
}

Result<std::uint64_t, StorageError> pending_count(const fs::path& perch) {
  auto db = open_spool_in(perch);
  if (!db) return unexpected(db.error());
  return query_count(*db, kPending, now_for_sql());
}

Result<std::uint64_t, StorageError> pending_count(std::string_view perch_id,
                                                  const fs::path& kivery) {
  auto perch = perch_dir(kivery, perch_id);
  if (!perch) return unexpected(not_a_perch_id(perch_id));
  return pending_count(*perch);
}

Result<SpoolCapacity, StorageError> spool_capacity(std::string_view perch_id,
                                                   const fs::path& kivery) {
  auto perch = perch_dir(kivery, perch_id);
  if (!perch) return unexpected(not_a_perch_id(perch_id));
  return spool_capacity(*perch);
}

Result<SpoolCapacity, StorageError> spool_capacity(const fs::path& perch) {
  auto db = open_spool_in(perch);
  if (!db) return unexpected(db.error());
  auto count = query_count(*db, kCount, std::nullopt);
  if (!count) return unexpected(count.error());
  auto length = query_count(*db, kBodyLength, std::nullopt);
  if (!length) return unexpected(length.error());
  return SpoolCapacity{*count, *length};
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<Database, StorageError> open_receiving_spool(const fs::path& perch) {
  auto db = open_spool_in(perch);
  if (!db) return db;
  for (const char* sql : {kCreateArrivals, kCreateClaims, kCreateRings, kCreateRefs}) {
    if (auto r = exec(*db, sql); !r) return unexpected(r.error());
  }
  (void)exec(*db, kAddQuestion);
  return db;
}

Result<void, StorageError> store_arrived(Database& spool, const fs::path& perch,
                                         const std::vector<ArrivedMessage>& messages) {
  auto insert = prepare(spool, kInsert);
  if (!insert) return unexpected(insert.error());
  auto arrival = prepare(spool, kInsertArrival);
  if (!arrival) return unexpected(arrival.error());
  auto refs = prepare(spool, kInsertRefs);
  if (!refs) return unexpected(refs.error());
  if (auto r = exec(spool, "BEGIN IMMEDIATE"); !r) return r;
  auto inserted = insert_arrived(spool, *insert, *arrival, *refs, messages);
  if (inserted) inserted = exec(spool, "COMMIT");
  if (!inserted) {
    (void)exec(spool, "ROLLBACK");  // all or nothing, and the connection stays usable
    return inserted;
  }
  mark_stored(perch);
  return {};
}

Result<std::size_t, StorageError> store_received_once(Database& spool, const fs::path& perch,
                                                      const std::vector<HandedMessage>& messages) {
  if (auto r = exec(spool, kCreateReceived); !r) return unexpected(r.error());
  auto seen = prepare(spool, "SELECT 1 FROM received_ids WHERE message_id = ?1");
  if (!seen) return unexpected(seen.error());
  auto record = prepare(spool, "INSERT INTO received_ids (message_id) VALUES (?1)");
  if (!record) return unexpected(record.error());
  auto insert = prepare(spool, kInsert);
  if (!insert) return unexpected(insert.error());
  auto refs = prepare(spool, kInsertRefs);
  if (!refs) return unexpected(refs.error());
  auto stored = in_transaction<std::size_t>(spool, [&]() -> Result<std::size_t, StorageError> {
    std::size_t count = 0;
    const std::int64_t now = now_for_sql();
    for (const HandedMessage& m : messages) {
      if (auto r = bind_text(*seen, 1, m.refs.message_id); !r) return unexpected(r.error());
      auto found = step(*seen);
      if (!found) return unexpected(found.error());
      if (auto r = reset(*seen); !r) return unexpected(r.error());
      if (*found) continue;
      for (auto r : {bind_text(*record, 1, m.refs.message_id), bind_text(*insert, 1, m.from_id),
                     bind_text(*insert, 2, m.body), bind_int64(*insert, 3, now),
                     bind_int64(*insert, 4, 0)}) {
        if (!r) return unexpected(r.error());
      }
      for (Statement* statement : {&*record, &*insert}) {
        if (auto r = step(*statement); !r) return unexpected(r.error());
        if (auto r = reset(*statement); !r) return unexpected(r.error());
      }
      if (auto r = insert_refs(*refs, last_insert_id(spool), m.refs); !r) {
        return unexpected(r.error());
      }
      ++count;
    }
    return count;
  });
  if (stored && *stored > 0) (void)write_perch_marker(perch, PerchEntry::HasMessages);
  return stored;
}

Result<StoringSpool, StorageError> open_storing_spool(const fs::path& perch) {
  auto db = open_receiving_spool(perch);
  if (!db) return unexpected(db.error());
  auto begin = prepare(*db, "BEGIN IMMEDIATE");
  if (!begin) return unexpected(begin.error());
  auto commit = prepare(*db, "COMMIT");
  if (!commit) return unexpected(commit.error());
  auto insert = prepare(*db, kInsert);
  if (!insert) return unexpected(insert.error());
  auto arrival = prepare(*db, kInsertArrival);
  if (!arrival) return unexpected(arrival.error());
  auto refs = prepare(*db, kInsertRefs);
  if (!refs) return unexpected(refs.error());
  return StoringSpool{std::move(*db),     std::move(*begin),   std::move(*commit),
                      std::move(*insert), std::move(*arrival), std::move(*refs)};
}

Result<void, StorageError> store_arrived(StoringSpool& spool, const fs::path& perch,
                                         const std::vector<ArrivedMessage>& messages) {
  if (auto r = run_prepared(spool.begin); !r) return r;
  auto inserted = insert_arrived(spool.db, spool.insert, spool.arrival, spool.refs, messages);
  if (inserted) inserted = run_prepared(spool.commit);
  if (!inserted) {
    (void)exec(spool.db, "ROLLBACK");  // all or nothing, and the connection stays usable
    return inserted;
  }
  mark_stored(perch);
  return {};
}

Result<HeldSpool, StorageError> hold_spool(const fs::path& perch) {
  auto db = open_receiving_spool(perch);
  if (!db) return unexpected(db.error());
  if (auto r = exec(*db, "PRAGMA synchronous = NORMAL"); !r) return unexpected(r.error());
  return HeldSpool{perch, std::move(*db)};
}

Result<bool, StorageError> anything_pending(HeldSpool& spool) {
  auto waiting = query_count(spool.db, kAnyPending, now_for_sql());
  if (!waiting) return unexpected(waiting.error());
  return *waiting > 0;
}

Result<TakenBatch, StorageError> messages_after(HeldSpool& spool, std::int64_t after_id,
                                                const TakeBound& bound) {
  Database& db = spool.db;
  const auto all = [](const WaitingRow&) { return true; };
  auto scanned = scan_after(db, after_id, bound, all);
  if (!scanned) return unexpected(scanned.error());
  if (any_without_id(scanned->rows)) {
    // Read again and given ids in one write transaction, so that two readers give one row the
    // same id; a spool that may not be written gets ids for this read only.
    auto given = in_transaction<Scanned>(db, [&]() -> Result<Scanned, StorageError> {
      auto again = scan_after(db, after_id, bound, all);
      if (!again) return again;
      if (auto r = give_ids(db, again->rows); !r) return unexpected(r.error());
      return again;
    });
    if (given) {
      scanned = std::move(given);
    } else {
      for (WaitingRow& w : scanned->rows) {
        if (w.message.refs.message_id.empty()) w.message.refs.message_id = new_message_id();
      }
    }
  }
  return batch_of(std::move(*scanned));
}

Result<std::vector<SpooledMessage>, StorageError> messages_after(const fs::path& perch,
                                                                 std::int64_t after_id) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  auto batch = messages_after(*spool, after_id, TakeBound{});
  if (!batch) return unexpected(batch.error());
  return std::move(batch->messages);
}

Result<TakenBatch, StorageError> claim_waiting(HeldSpool& spool, std::int64_t after_id,
                                               const TakeBound& bound) {
  Database& db = spool.db;
  bool none_waiting = false;
  // Read and claimed in one write transaction, so that no other reader claims in between.
  auto taken = in_transaction<Scanned>(db, [&]() -> Result<Scanned, StorageError> {
    auto waits = running_waits(db);
    if (!waits) return unexpected(waits.error());
    auto scanned = scan_after(db, after_id, bound, [&](const WaitingRow& row) {
      if (row.claimer_pid && holder_runs(*row.claimer_pid, row.claimer_identity)) return false;
      return std::none_of(waits->begin(), waits->end(), [&](const RingRow& w) {
        return answers(row.message, w.from_id, w.after_id, w.question_id);
      });
    });
    if (!scanned) return scanned;
    none_waiting = !scanned->any_waiting;
    if (auto r = delete_taken(db, scanned->done); !r) return unexpected(r.error());
    if (auto r = give_ids(db, scanned->rows); !r) return unexpected(r.error());
    std::vector<SpooledMessage> claimed;
    for (const WaitingRow& row : scanned->rows) claimed.push_back(row.message);
    if (auto r = claim_rows(db, claimed); !r) return unexpected(r.error());
    return scanned;
  });
  if (!taken) return unexpected(taken.error());
  // A take of nothing is over at once; one that claimed rows settles the marker once they go.
  if (none_waiting && after_id == 0) settle_marker(db, spool.perch);
  return batch_of(std::move(*taken));
}

Result<std::vector<SpooledMessage>, StorageError> claim_waiting(const fs::path& perch) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  auto batch = claim_waiting(*spool, 0, TakeBound{});
  if (!batch) return unexpected(batch.error());
  return std::move(batch->messages);
}

Result<AnswerWait, StorageError> begin_answer_wait(HeldSpool& spool, std::string_view from_id,
                                                   std::string_view question_id) {
  Database& db = spool.db;
  return in_transaction<AnswerWait>(db, [&]() -> Result<AnswerWait, StorageError> {
    auto insert = prepare(db, kInsertRing);
    if (!insert) return unexpected(insert.error());
    const auto& [pid, identity] = this_claimer();
    for (auto r : {bind_int64(*insert, 1, pid), bind_text(*insert, 2, identity),
                   bind_text(*insert, 3, from_id), bind_text(*insert, 4, question_id)}) {
      if (!r) return unexpected(r.error());
    }
    if (auto r = step(*insert); !r) return unexpected(r.error());
    AnswerWait wait{last_insert_id(db), 0, std::string(question_id)};
    auto after = prepare(db, "SELECT after_id FROM rings WHERE id = ?1");
    if (!after) return unexpected(after.error());
    if (auto r = bind_int64(*after, 1, wait.id); !r) return unexpected(r.error());
    if (auto r = step(*after); !r) return unexpected(r.error());
    wait.after_id = column_int64(*after, 0).value_or(0);
    return wait;
  });
}

Result<AnswerWait, StorageError> begin_answer_wait(const fs::path& perch, std::string_view from_id,
                                                   std::string_view question_id) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return begin_answer_wait(*spool, from_id, question_id);
}

Result<std::optional<SpooledMessage>, StorageError> claim_answer(HeldSpool& spool,
                                                                 const AnswerWait& wait,
                                                                 std::string_view from_id) {
  using Found = std::optional<SpooledMessage>;
  Database& db = spool.db;
  return in_transaction<Found>(db, [&]() -> Result<Found, StorageError> {
    auto rows = waiting_after(db, wait.after_id);
    if (!rows) return unexpected(rows.error());
    for (WaitingRow& row : *rows) {
      if (!answers(row.message, from_id, wait.after_id, wait.question_id)) continue;
      if (row.claimer_pid && holder_runs(*row.claimer_pid, row.claimer_identity)) continue;
      if (row.message.refs.message_id.empty()) {
        std::vector<WaitingRow> one{row};
        if (auto r = give_ids(db, one); !r) return unexpected(r.error());
        row = std::move(one.front());
      }
      if (auto r = claim_rows(db, {row.message}); !r) return unexpected(r.error());
      return Found(std::move(row.message));
    }
    return Found();
  });
}

Result<std::optional<SpooledMessage>, StorageError> claim_answer(const fs::path& perch,
                                                                 const AnswerWait& wait,
                                                                 std::string_view from_id) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return claim_answer(*spool, wait, from_id);
}

Result<void, StorageError> end_answer_wait(HeldSpool& spool, const AnswerWait& wait) {
  return for_ids(spool.db, kDeleteRings, {wait.id});
}

Result<void, StorageError> end_answer_wait(const fs::path& perch, const AnswerWait& wait) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return end_answer_wait(*spool, wait);
}

Result<void, StorageError> remove_taken(HeldSpool& spool, const std::vector<std::int64_t>& ids) {
  Database& db = spool.db;
  auto removed = in_transaction<std::monostate>(db, [&]() -> Result<std::monostate, StorageError> {
    if (auto r = delete_taken(db, ids); !r) return unexpected(r.error());
    return std::monostate();
  });
  if (!removed) return unexpected(removed.error());
  settle_marker(db, spool.perch);
  return {};
}

Result<void, StorageError> remove_taken(const fs::path& perch,
                                        const std::vector<std::int64_t>& ids) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return remove_taken(*spool, ids);
}

Result<void, StorageError> release_claims(HeldSpool& spool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  Database& db = spool.db;
  auto released = in_transaction<std::monostate>(db, [&]() -> Result<std::monostate, StorageError> {
    if (auto r = for_ids_of_this_process(db, kReleaseClaims, ids); !r) {
      return unexpected(r.error());
    }
    return std::monostate();
  });
  if (!released) return unexpected(released.error());
  // The rows wait again: waiting readers and the perch's receiver look at them anew.
  (void)write_perch_marker(spool.perch, PerchEntry::HasMessages);
  return {};
}

Result<void, StorageError> release_claims(const fs::path& perch,
                                          const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return release_claims(*spool, ids);
}

Result<void, StorageError> finish_answer_wait(HeldSpool& spool, const AnswerWait& wait,
                                              std::int64_t answer_id) {
  Database& db = spool.db;
  auto finished = in_transaction<std::monostate>(db, [&]() -> Result<std::monostate, StorageError> {
    if (auto r = delete_taken(db, {answer_id}); !r) return unexpected(r.error());
    if (auto r = for_ids(db, kDeleteRings, {wait.id}); !r) return unexpected(r.error());
    return std::monostate();
  });
  if (!finished) return unexpected(finished.error());
  settle_marker(db, spool.perch);
  return {};
}

Result<void, StorageError> finish_answer_wait(const fs::path& perch, const AnswerWait& wait,
                                              std::int64_t answer_id) {
  auto spool = hold_spool(perch);
  if (!spool) return unexpected(spool.error());
  return finish_answer_wait(*spool, wait, answer_id);
}

}  // namespace kiv
