// The project's usage database, `.tessarin/analytics.db`, schema version 1:
// where it lives, how it is opened and prepared, and its three reads. Nothing
// here inserts a tool-call row. Every use of the connection holds the store's
// one lock from its first statement to its last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/poisonable_mutex.h"
#include "common/sqlite.h"

namespace tessarin::analytics::store {

inline constexpr const char* kRelativeDbPath = ".tessarin/analytics.db";
inline constexpr const char* kStoreMutexPoisoned = "analytics mutex poisoned";
// The most frequent groups a grouped count reports.
inline constexpr std::int64_t kGroupLimit = 20;

// One row of analytics_tool_calls as read back.
struct AnalyticsToolCall {
  std::int64_t id = 0;
  std::string tool_name;
  std::string surface;
  std::string configured_scope;
  std::uint64_t response_bytes = 0;
  std::optional<std::uint64_t> estimated_tokens;
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::string outcome_class;
  std::string capability_state_json;
};

struct AnalyticsGroupCount {
  std::string value;
  std::uint64_t count = 0;
};

struct AnalyticsCounts {
  std::uint64_t total_records = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  std::optional<std::int64_t> latest_id;
  std::vector<AnalyticsGroupCount> tool_counts;
  std::vector<AnalyticsGroupCount> outcome_counts;
};

struct StoreState {
  explicit StoreState(sqlite::Connection c) : conn(std::move(c)) {}
  PoisonableMutex mu;
  sqlite::Connection conn;
};

struct AnalyticsStore {
  std::filesystem::path path;
  std::shared_ptr<StoreState> state;
};

// The explicit path unchanged; else the project root found from the working
// folder (or the working folder itself) joined with kRelativeDbPath.
Result<std::filesystem::path> analytics_db_path(const std::optional<std::filesystem::path>& explicit_path);

// Refuses the default path when its folder, the file or one of SQLite's side
// files beside it is a symbolic link (a repository may commit one), so that
// the project's store never opens, writes or removes another file.
// `files_too` false checks the folder alone.
Result<void> refuse_linked_default_path(const std::filesystem::path& path, bool files_too);

// Creates the parent folders, opens or creates the file and applies the
// schema. The path is a file name, never an SQLite URI. A store whose version
// row reads as a number above 1 (a later release's) is refused untouched.
Result<AnalyticsStore> open_analytics_store(const std::filesystem::path& path);

// 0 when the meta row is missing or does not read as an unsigned 32-bit number.
Result<std::uint32_t> read_analytics_schema_version(const AnalyticsStore& store);
// The number of rows alone, what `status` reports.
Result<std::uint64_t> read_analytics_total(const AnalyticsStore& store);
Result<AnalyticsCounts> read_analytics_counts(const AnalyticsStore& store);
// Newest first, at most `limit` rows.
Result<std::vector<AnalyticsToolCall>> read_recent_analytics_rows(const AnalyticsStore& store, std::uint64_t limit);

// "+"? digits, at most 4294967295; anything else is none.
std::optional<std::uint32_t> parse_schema_version(std::string_view text);

}  // namespace tessarin::analytics::store
