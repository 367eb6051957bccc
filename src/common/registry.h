#pragma once
// The registry of agents reachable over TCP: ".registry" in the kivery, a SQLite database in WAL
// mode with one table, agents (id, address, pid, started). A receiving perch enters itself with
// register_agent and leaves with unregister_agent; senders and the doctor read, and forget the
// rows of agents whose process is gone.
// Every operation opens its own connection and closes it before returning. Rows whose values are
// not of the expected type, or whose pid is outside 0 to 4294967295, are passed over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace kiv {

// Opens (creating when missing) <kivery>/.registry with the agents table in place.
Result<Database, StorageError> open_registry(const std::filesystem::path& kivery);

// The agent's row as a sender reads it, in one query: its address, none when that is not text,
// and its pid, none when that is out of range.
struct AgentLookup {
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
};

// The agent's row; none on any failure or when there is no such row.
std::optional<AgentLookup> lookup_agent(std::string_view agent_id,
                                        const std::filesystem::path& kivery);
// Its address alone, or its pid alone, as lookup_agent gives them.
std::optional<std::string> lookup_address(std::string_view agent_id,
                                          const std::filesystem::path& kivery);
std::optional<std::uint32_t> lookup_pid(std::string_view agent_id,
                                        const std::filesystem::path& kivery);

// Deletes the agent's row; no such row is success.
Result<void, StorageError> remove_agent(std::string_view agent_id,
                                        const std::filesystem::path& kivery);

// One readable row of the agents table.
struct AgentRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// Why read_agents could not read the table.
enum class RegistryUnread {
  NoDatabase,     // nothing exists at <kivery>/.registry
  CannotOpen,     // the file cannot be opened as a database
  NoAgentsTable,  // the query cannot be prepared: no agents table, or no database at all
};

struct RegistryReadError {
  RegistryUnread reason = RegistryUnread::NoDatabase;
  StorageError error;  // the database's error; empty for NoDatabase
};

// Every readable row of the agents table, in the order the query returns them. Unlike the
// operations above it creates nothing: a missing file is reported, not made, and the connection
// is a plain one (open_database), without the journal-mode pragma and the table creation. A
// query that fails part-way ends the rows there.
Result<std::vector<AgentRow>, RegistryReadError> read_agents(const std::filesystem::path& kivery);

// Deletes the rows whose process is not alive, one statement per row, after reading them all.
// The first failure stops the sweep; rows deleted before it stay deleted.
Result<void, StorageError> sweep_dead(const std::filesystem::path& kivery);

// Enters the agent, replacing any older row for the same id. The started text is stored as given.
Result<void, StorageError> register_agent(std::string_view agent_id, std::string_view address,
                                          std::uint32_t pid, std::string_view started,
                                          const std::filesystem::path& kivery);

// Deletes the agent's row only while it is still the one this pid entered, so that a process
// that leaves never removes the row of a newer one that replaced it. No such row is success.
Result<void, StorageError> unregister_agent(std::string_view agent_id, std::uint32_t pid,
                                            const std::filesystem::path& kivery);

}  // namespace kiv
