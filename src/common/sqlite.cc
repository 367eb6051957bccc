#include "common/sqlite.h"

#include <sqlite3.h>

#include <thread>

#include "common/file_system.h"
#include "common/text.h"

namespace kiv {
namespace {

// The OS error behind a failed file step. SQLite keeps one for the connection only where it asks
// the OS straight away (sqlite3_system_errno); a sync that fails as a statement commits leaves
// 0 there, and its number stays only with the file that failed: the WAL (or rollback journal),
// else the database itself. Each connection is an operation's own, so what the files keep is
// this operation's.
int os_error_of(sqlite3* db) {
  if (const int error = sqlite3_system_errno(db); error != 0) return error;
  int error = 0;
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
      journal != nullptr && journal->pMethods != nullptr &&
      journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &error) == SQLITE_OK &&
      error != 0) {
    return error;
  }
  error = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) return 0;
  return error;
}

// `file` names the database where the connection cannot (an open that failed).
StorageError error_of(sqlite3* db, int code, const std::filesystem::path* file = nullptr) {
  const int primary = code & 0xff;
  // SQLite says "disk I/O error" when a write or a sync meets a full disk (extending the WAL
  // index, for one), and "database or disk is full" for the same cause elsewhere: one plain
  // text for both, and another for a quota.
  const OsErrorKind kind = db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)
                               ? os_error_kind(os_error_of(db))
                               : OsErrorKind::Other;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && kind == OsErrorKind::DiskFull)) {
    return StorageError{code, "the disk is full"};
  }
  if (primary == SQLITE_IOERR && kind == OsErrorKind::QuotaExceeded) {
    return StorageError{code, "the disk quota is exceeded"};
  }
  // A store its user may not open or write: SQLite's words name neither the cause nor the file.
  const bool refused = (primary == SQLITE_CANTOPEN && kind == OsErrorKind::PermissionDenied) ||
                       code == SQLITE_READONLY || code == SQLITE_READONLY_DIRECTORY;
  if (refused) {
    const char* name = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    const std::string path = name != nullptr && *name != '\0' ? std::string(name)
                             : file != nullptr                ? path_text(*file)
                                                              : std::string("the database");
    if (code == SQLITE_READONLY) return StorageError{code, "permission denied writing " + path};
    if (code == SQLITE_READONLY_DIRECTORY) {
      return StorageError{code, "permission denied making files in " +
                                    path_text(utf8_path(path).parent_path()) + " (beside " + path +
                                    ")"};
    }
    return StorageError{code, "permission denied opening " + path};
  }
  // Without a connection (open could not even allocate one) only the code has a message.
  return StorageError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

bool is_busy(const StorageError& error) {
  return (error.code & 0xff) == SQLITE_BUSY;
}

// SQLite's own busy timeout sleeps longer the longer it waits (100 ms per try after the first
// 300 ms). With many processes after one spool's write lock, the ones still on short sleeps take
// the lock each time it comes free, and one on long sleeps can lose every race until its 5 s are
// up. This handler tries again after a short pause of random length, however long it has waited,
// so every waiter has about the same chance each time the lock comes free. One wait at a time
// runs on a thread, so the thread keeps when it began.
int wait_while_busy(void* /*unused*/, int tries) {
  thread_local std::chrono::steady_clock::time_point began;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) began = now;
  const auto pause = busy_retry_pause();
  if (now + pause - began > kBusyTimeout) return 0;
  std::this_thread::sleep_for(pause);
  return 1;
}

}  // namespace

std::string sqlite_library_version() {
  return sqlite3_libversion();
}

std::string error_text(const StorageError& error) {
  if (error.code == 0) return error.message;
  return error.message + " (SQLite error " + std::to_string(error.code) + ")";
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  sqlite3_close_v2(handle_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(handle_);
}

Result<Database, StorageError> open_database(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;  // a database that is a link may lead out of the home
  // The file name goes to SQLite as UTF-8 (on POSIX: the path's bytes unchanged).
  // Always absolute: a relative name beginning "file:" (from a relative QOR_HOME) would
  // otherwise be read as a URI whose query can change how the database is opened.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  const std::u8string name = (ec ? file : absolute).u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags, nullptr);
  // Even a failed open may leave a handle that holds the message and must be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return unexpected(error_of(raw, sqlite3_extended_errcode(raw), &file));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, wait_while_busy, nullptr);
  return db;
}

Result<Database, StorageError> open_wal_database(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  auto db = open_database(file);
  if (!db) return db;
  for (;;) {
    auto wal = exec(*db, "PRAGMA journal_mode = WAL");
    if (wal) break;
    const auto pause = busy_retry_pause();
    if (!is_busy(wal.error()) || std::chrono::steady_clock::now() + pause > deadline) {
      return unexpected(wal.error());
    }
    std::this_thread::sleep_for(pause);
  }
  return db;
}

bool file_has_moved(Database& db) {
  int moved = 0;
  return sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

Result<void, StorageError> exec(Database& db, const char* sql) {
  const int rc = sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error_of(db.handle(), rc));
  return {};
}

Result<Statement, StorageError> prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return unexpected(error_of(db.handle(), rc));
  if (raw == nullptr) return unexpected(StorageError{SQLITE_MISUSE, "empty SQL statement"});
  return statement;
}

Result<void, StorageError> bind_text(Statement& statement, int position, std::string_view text) {
  const int rc = sqlite3_bind_text64(statement.handle(), position, text.data(), text.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return unexpected(error_of(sqlite3_db_handle(statement.handle()), rc));
  return {};
}

Result<void, StorageError> bind_int64(Statement& statement, int position, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement.handle(), position, value);
  if (rc != SQLITE_OK) return unexpected(error_of(sqlite3_db_handle(statement.handle()), rc));
  return {};
}

Result<bool, StorageError> step(Statement& statement) {
  const int rc = sqlite3_step(statement.handle());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error_of(sqlite3_db_handle(statement.handle()), rc));
}

Result<void, StorageError> reset(Statement& statement) {
  const int rc = sqlite3_reset(statement.handle());
  if (rc != SQLITE_OK) return unexpected(error_of(sqlite3_db_handle(statement.handle()), rc));
  return {};
}

std::int64_t last_insert_id(Database& db) {
  return sqlite3_last_insert_rowid(db.handle());
}

std::int64_t changed_rows(Database& db) {
  return sqlite3_changes64(db.handle());
}

std::optional<std::int64_t> column_int64(Statement& statement, int column) {
  if (sqlite3_column_type(statement.handle(), column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement.handle(), column);
}

std::optional<std::string> column_text(Statement& statement, int column) {
  if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = sqlite3_column_text(statement.handle(), column);
  const int size = sqlite3_column_bytes(statement.handle(), column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::chrono::microseconds busy_retry_pause() {
  // Random, so that waiters that met the lock together do not try again together.
  unsigned draw = 0;
  sqlite3_randomness(sizeof draw, &draw);
  return std::chrono::microseconds(500 + draw % 2000);
}

}  // namespace kiv
