#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/fatal.h"
#include "common/files.h"
#include "common/kivery.h"
#include "common/perch.h"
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
constexpr const char* kPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kWaiting =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id";
constexpr const char* kClaim = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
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

}  // namespace

Result<Database, StorageError> open_spool(std::string_view perch_id, const fs::path& kivery) {
  const auto perch = perch_in(kivery, perch_id);
  if (!perch) {
    return unexpected(StorageError{0, "not a perch id: \"" + lossy_utf8(perch_id) + "\""});
  }
  const fs::path& dir = *perch;
  if (!entry_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !entry_exists(dir)) {
      return unexpected(
          StorageError{0, "cannot create perch directory " + path_text(dir) + ": " + ec.message()});
    }
  }
  auto db = open_wal_database(perch_entry(dir, PerchEntry::Spool));
  if (!db) return db;
  if (auto r = exec(*db, kCreateTable); !r) return unexpected(r.error());
  (void)exec(*db, kAddDelivered);
  (void)exec(*db, kAddDeferred);
  return db;
}

Result<void, StorageError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                           std::string_view body, const fs::path& kivery) {
  auto db = open_spool(perch_id, kivery);
  if (!db) return unexpected(db.error());
  const std::int64_t now = now_for_sql();
  {
    auto statement = prepare(*db, kInsert);
    if (!statement) return unexpected(statement.error());
    for (auto r : {bind_text(*statement, 1, from_id), bind_text(*statement, 2, body),
                   bind_int64(*statement, 3, now), bind_int64(*statement, 4, 0)}) {
      if (!r) return unexpected(r.error());
    }
    if (auto r = step(*statement); !r) return unexpected(r.error());
  }
  // The marker only tells the perch to look; the row is what counts, so a failure is ignored.
  if (const auto perch = perch_in(kivery, perch_id)) {
    (void)write_perch_marker(*perch, PerchEntry::HasMessages);
  }
  return {};
}

Result<std::uint64_t, StorageError> pending_count(std::string_view perch_id,
                                                  const fs::path& kivery) {
  auto db = open_spool(perch_id, kivery);
  if (!db) return unexpected(db.error());
  return query_count(*db, kPending, now_for_sql());
}

Result<SpoolCapacity, StorageError> spool_capacity(std::string_view perch_id,
                                                   const fs::path& kivery) {
  auto db = open_spool(perch_id, kivery);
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

Result<std::vector<SpooledMessage>, StorageError> waiting_messages(std::string_view perch_id,
                                                                   const fs::path& kivery) {
  auto db = open_spool(perch_id, kivery);
  if (!db) return unexpected(db.error());
  auto statement = prepare(*db, kWaiting);
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_int64(*statement, 1, now_for_sql()); !r) return unexpected(r.error());
  std::vector<SpooledMessage> messages;
  for (;;) {
    auto row = step(*statement);
    if (!row) return unexpected(row.error());
    if (!*row) break;
    SpooledMessage m;
    m.id = column_int64(*statement, 0).value_or(0);
    m.from_id = column_text(*statement, 1).value_or("");
    m.body = column_text(*statement, 2).value_or("");
    m.created_at = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, column_int64(*statement, 3).value_or(0)));
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<bool, StorageError> claim_message(std::string_view perch_id, std::int64_t message_id,
                                         const fs::path& kivery) {
  auto db = open_spool(perch_id, kivery);
  if (!db) return unexpected(db.error());
  auto statement = prepare(*db, kClaim);
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_int64(*statement, 1, message_id); !r) return unexpected(r.error());
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return changed_rows(*db) == 1;
}

}  // namespace kiv
