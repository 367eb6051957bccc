#pragma once
// Reading and writing SQLite files directly in tests, to see what the stores left on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/sqlite.h"

namespace kiv::testing {

// Every row of `sql` on `file`, each column as text ("NULL" for a null, the value for others).
inline std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& file,
                                                      const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  auto db = open_database(file);
  EXPECT_TRUE(db) << error_text(db.error());
  if (!db) return rows;
  auto statement = prepare(*db, sql);
  EXPECT_TRUE(statement) << error_text(statement.error());
  if (!statement) return rows;
  for (;;) {
    auto row = step(*statement);
    EXPECT_TRUE(row) << error_text(row.error());
    if (!row || !*row) break;
    std::vector<std::string> columns;
    for (int c = 0; c < sqlite3_column_count(statement->handle()); ++c) {
      const auto* text = sqlite3_column_text(statement->handle(), c);
      columns.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(columns));
  }
  return rows;
}

inline void sql_exec(const std::filesystem::path& file, const char* sql) {
  auto db = open_database(file);
  ASSERT_TRUE(db) << error_text(db.error());
  auto r = exec(*db, sql);
  ASSERT_TRUE(r) << error_text(r.error()) << " in " << sql;
}

}  // namespace kiv::testing
