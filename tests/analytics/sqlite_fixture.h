// SQLite's own C API as the tests' oracle: databases built and read back
// without the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessarin::testkit {

// The usage table as another program would create it, written out here
// independently of the store's own statement.
inline constexpr const char* kForeignSchemaV1 = R"sql(
CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE analytics_tool_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tool_name TEXT NOT NULL CHECK (length(CAST(tool_name AS BLOB)) <= 128),
  surface TEXT NOT NULL CHECK (length(CAST(surface AS BLOB)) <= 64),
  configured_scope TEXT NOT NULL CHECK (length(CAST(configured_scope AS BLOB)) <= 128),
  response_bytes INTEGER NOT NULL CHECK (response_bytes >= 0),
  estimated_tokens INTEGER CHECK (estimated_tokens IS NULL OR estimated_tokens >= 0),
  duration_ms INTEGER NOT NULL CHECK (duration_ms >= 0),
  success INTEGER NOT NULL CHECK (success IN (0, 1)),
  outcome_class TEXT NOT NULL CHECK (outcome_class IN ('found','not_found','ambiguous','invalid_request','empty_result','internal_failure')),
  capability_state_json TEXT NOT NULL CHECK (length(CAST(capability_state_json AS BLOB)) <= 4096)
);
CREATE INDEX idx_analytics_tool_calls_tool_outcome ON analytics_tool_calls (tool_name, outcome_class);
INSERT INTO analytics_meta VALUES ('schema_version', '1');
)sql";

// Runs `sql` on the file; returns SQLite's message, empty on success.
inline std::string sql_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string why;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    why = h ? sqlite3_errmsg(h) : "open failed";
  } else {
    char* msg = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) why = msg ? msg : "exec failed";
    sqlite3_free(msg);
  }
  sqlite3_close_v2(h);
  return why;
}

// Every row of a query, columns joined by '|', NULL as "NULL".
inline std::vector<std::string> sql_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close_v2(h);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const auto* t = sqlite3_column_text(st, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "NULL";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(h);
  return rows;
}

// A row in the usage table with the given tool, outcome and success.
inline std::string row_sql(const std::string& tool, const std::string& outcome, int success,
                           const std::string& tokens = "3") {
  return "INSERT INTO analytics_tool_calls (tool_name, surface, configured_scope, response_bytes, estimated_tokens,"
         " duration_ms, success, outcome_class, capability_state_json) VALUES ('" +
         tool + "', 'mcp', 'project', 10, " + tokens + ", 2, " + std::to_string(success) + ", '" + outcome +
         "', '[]');";
}

}  // namespace tessarin::testkit
