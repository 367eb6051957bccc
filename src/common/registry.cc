#include "common/registry.h"

#include <limits>
#include <vector>

#include "common/files.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Prepares `sql` on a fresh registry connection with the id bound as ?1, and steps once.
// The statement is handed back with the connection that owns it, declared first so that it is
// closed last.
struct OneRow {
  Database db;
  Statement statement;
  bool has_row = false;
};

std::optional<OneRow> first_row(const char* sql, std::string_view agent_id,
                                const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return std::nullopt;
  auto statement = prepare(*db, sql);
  if (!statement || !bind_text(*statement, 1, agent_id)) return std::nullopt;
  auto row = step(*statement);
  if (!row) return std::nullopt;
  return OneRow{std::move(*db), std::move(*statement), *row};
}

}  // namespace

Result<Database, StorageError> open_registry(const fs::path& kivery) {
  const fs::path store = registry_in(kivery);
  if (auto refused = untrusted_entries({kivery.parent_path(), kivery}, &store)) {
    return unexpected(StorageError{0, *refused});
  }
  auto db = open_wal_database(store);
  if (!db) return db;
  if (auto r = exec(*db, kCreateTable); !r) return unexpected(r.error());
  return db;
}

std::optional<AgentLookup> lookup_agent(std::string_view agent_id, const fs::path& kivery) {
  auto row = first_row("SELECT address, pid FROM agents WHERE id = ?1", agent_id, kivery);
  if (!row || !row->has_row) return std::nullopt;
  return AgentLookup{column_text(row->statement, 0), as_pid(column_int64(row->statement, 1))};
}

std::optional<std::string> lookup_address(std::string_view agent_id, const fs::path& kivery) {
  auto agent = lookup_agent(agent_id, kivery);
  return agent ? std::move(agent->address) : std::nullopt;
}

std::optional<std::uint32_t> lookup_pid(std::string_view agent_id, const fs::path& kivery) {
  const auto agent = lookup_agent(agent_id, kivery);
  return agent ? agent->pid : std::nullopt;
}

Result<void, StorageError> remove_agent(std::string_view agent_id, const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(db.error());
  auto statement = prepare(*db, "DELETE FROM agents WHERE id = ?1");
  if (!statement) return unexpected(statement.error());
  if (auto r = bind_text(*statement, 1, agent_id); !r) return r;
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return {};
}

Result<std::vector<AgentRow>, RegistryReadError> read_agents(const fs::path& kivery) {
  const fs::path file = registry_in(kivery);
  if (!entry_exists(file)) return unexpected(RegistryReadError{RegistryUnread::NoDatabase, {}});
  auto db = open_database(file);
  if (!db) return unexpected(RegistryReadError{RegistryUnread::CannotOpen, db.error()});
  auto statement = prepare(*db, "SELECT id, address, pid FROM agents");
  if (!statement) {
    return unexpected(RegistryReadError{RegistryUnread::NoAgentsTable, statement.error()});
  }
  std::vector<AgentRow> rows;
  for (;;) {
    auto more = step(*statement);
    if (!more || !*more) break;
    auto id = column_text(*statement, 0);
    auto address = column_text(*statement, 1);
    const auto pid = as_pid(column_int64(*statement, 2));
    if (id && address && pid) rows.push_back(AgentRow{std::move(*id), std::move(*address), *pid});
  }
  return rows;
}

Result<void, StorageError> sweep_dead(const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(db.error());
  std::vector<std::string> dead;
  {
    auto statement = prepare(*db, "SELECT id, pid FROM agents");
    if (!statement) return unexpected(statement.error());
    for (;;) {
      auto row = step(*statement);
      if (!row) return unexpected(row.error());
      if (!*row) break;
      auto id = column_text(*statement, 0);
      auto pid = as_pid(column_int64(*statement, 1));
      if (id && pid && !is_pid_alive(*pid)) dead.push_back(std::move(*id));
    }
  }
  auto remove = prepare(*db, "DELETE FROM agents WHERE id = ?1");
  if (!remove) return unexpected(remove.error());
  for (const auto& id : dead) {
    if (auto r = bind_text(*remove, 1, id); !r) return r;
    if (auto r = step(*remove); !r) return unexpected(r.error());
    if (auto r = reset(*remove); !r) return r;
  }
  return {};
}

Result<void, StorageError> register_agent(std::string_view agent_id, std::string_view address,
                                          std::uint32_t pid, std::string_view started,
                                          const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(db.error());
  auto statement = prepare(
      *db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return unexpected(statement.error());
  for (auto r : {bind_text(*statement, 1, agent_id), bind_text(*statement, 2, address),
                 bind_int64(*statement, 3, pid), bind_text(*statement, 4, started)}) {
    if (!r) return r;
  }
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return {};
}

Result<void, StorageError> unregister_agent(std::string_view agent_id, std::uint32_t pid,
                                            const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(db.error());
  auto statement = prepare(*db, "DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!statement) return unexpected(statement.error());
  for (auto r : {bind_text(*statement, 1, agent_id), bind_int64(*statement, 2, pid)}) {
    if (!r) return r;
  }
  if (auto r = step(*statement); !r) return unexpected(r.error());
  return {};
}

}  // namespace kiv
