#pragma once
// A thin RAII layer over the SQLite C library: one connection, prepared statements bound by
// position, errors as values. Every storage operation opens its own connection and lets it close
// when it goes out of scope; nothing here is shared between threads or kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

// A failed storage step. `code` is SQLite's extended result code, or 0 when the failure did not
// come from SQLite (a directory that cannot be made, an id that names no perch). `message` is
// SQLite's own, except that a full disk (SQLITE_FULL, or an I/O error the OS gave as a full disk)
// always reads "the disk is full".
struct StorageError {
  int code = 0;
  std::string message;
};

// "<message>" or, for an SQLite failure, "<message> (SQLite error <code>)".
std::string error_text(const StorageError& error);

// The version of the SQLite library the program runs with (which, linked dynamically, may be
// newer than the one it was compiled against), e.g. "3.40.1".
std::string sqlite_library_version();

// The busy timeout of every connection, and the budget of the open sequence's retries.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// An open connection; closed when it goes out of scope. Move-only.
class Database {
 public:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  Database(Database&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return handle_; }

 private:
  sqlite3* handle_;
};

// A prepared statement; finalized when it goes out of scope. Must not outlive its Database.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  Statement(Statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return handle_; }

 private:
  sqlite3_stmt* handle_;
};

// The plain open: read-write, create, URI names, no SQLite-level mutex, and no link as the file
// itself (a directory on the way may be one); then extended result codes on and a busy timeout
// of kBusyTimeout (a busy handler that tries again after each pause of busy_retry_pause). No
// pragma is run and nothing is created inside.
Result<Database, StorageError> open_database(const std::filesystem::path& file);

// The plain open, then the journal mode set to WAL. SQLite reports some lock conflicts at once,
// without waiting in the busy handler (notably while another connection switches a brand-new file
// to WAL), so the journal-mode pragma is run again after a pause of busy_retry_pause while it
// reports the database busy, until kBusyTimeout has passed since the open.
Result<Database, StorageError> open_wal_database(const std::filesystem::path& file);

// Whether the connection's database file was removed or renamed since it was opened (a file
// made in its place is another one): a connection held for long keeps reading the file it
// opened. False where the system cannot tell, or where an open file cannot be removed.
bool file_has_moved(Database& db);

// Runs one or more statements that return nothing the caller needs.
Result<void, StorageError> exec(Database& db, const char* sql);

Result<Statement, StorageError> prepare(Database& db, std::string_view sql);

// Parameters are numbered from 1, as ?1, ?2, ... in the SQL text.
Result<void, StorageError> bind_text(Statement& statement, int position, std::string_view text);
Result<void, StorageError> bind_int64(Statement& statement, int position, std::int64_t value);

// One step: true when a row is ready, false when the statement is done.
Result<bool, StorageError> step(Statement& statement);

// Makes the statement ready to run again; its bindings stay until bound anew.
Result<void, StorageError> reset(Statement& statement);

// The number of rows the connection's most recent INSERT, UPDATE or DELETE changed.
std::int64_t changed_rows(Database& db);

// The row id of the connection's most recent successful INSERT.
std::int64_t last_insert_id(Database& db);

// Column reads of the current row, numbered from 0. Each gives none when the value is not of
// that storage class (a NULL, a real, a blob, or an integer read as text and the other way).
std::optional<std::int64_t> column_int64(Statement& statement, int column);
std::optional<std::string> column_text(Statement& statement, int column);

// The pause before each retry of a statement that met a busy database: from 0.5 to 2.5 ms,
// drawn at random and the same however many retries came before, so that a waiter that has
// waited long has the same chance at a lock that comes free as one that has just met it.
std::chrono::microseconds busy_retry_pause();

}  // namespace kiv
