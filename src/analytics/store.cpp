#include "analytics/store.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/root.h"

namespace fs = std::filesystem;

namespace tessarin::analytics::store {
namespace {

// Byte limits count UTF-8 bytes: the value cast to a blob.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS analytics_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS analytics_tool_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tool_name TEXT NOT NULL CHECK (length(CAST(tool_name AS BLOB)) <= 128),
  surface TEXT NOT NULL CHECK (length(CAST(surface AS BLOB)) <= 64),
  configured_scope TEXT NOT NULL CHECK (length(CAST(configured_scope AS BLOB)) <= 128),
  response_bytes INTEGER NOT NULL CHECK (response_bytes >= 0),
  estimated_tokens INTEGER CHECK (estimated_tokens IS NULL OR estimated_tokens >= 0),
  duration_ms INTEGER NOT NULL CHECK (duration_ms >= 0),
  success INTEGER NOT NULL CHECK (success IN (0, 1)),
  outcome_class TEXT NOT NULL CHECK (outcome_class IN ('found', 'not_found', 'ambiguous', 'invalid_request', 'empty_result', 'internal_failure')),
  capability_state_json TEXT NOT NULL CHECK (length(CAST(capability_state_json AS BLOB)) <= 4096)
);
CREATE INDEX IF NOT EXISTS idx_analytics_tool_calls_tool_outcome ON analytics_tool_calls (tool_name, outcome_class);
)sql";

constexpr const char* kWriteVersion = "INSERT OR REPLACE INTO analytics_meta (key, value) VALUES (?1, ?2)";
constexpr const char* kReadVersion = "SELECT value FROM analytics_meta WHERE key = ?1";
constexpr const char* kVersionKey = "schema_version";
constexpr const char* kVersionValue = "1";
constexpr std::uint32_t kVersionNumber = 1;

// The grouped counts, one fixed statement per column: no text from outside
// ever reaches the SQL.
constexpr const char* kToolCounts =
    "SELECT tool_name, COUNT(*) FROM analytics_tool_calls GROUP BY tool_name ORDER BY COUNT(*) DESC, tool_name ASC "
    "LIMIT ?1";
// No index leads with outcome_class: grouped directly, every row would go
// through a sorter. The (tool_name, outcome_class) index yields the pairs'
// counts in order instead, and the few pairs are summed by outcome.
constexpr const char* kOutcomeCounts =
    "SELECT outcome_class, SUM(n) AS c FROM (SELECT outcome_class, COUNT(*) AS n FROM analytics_tool_calls "
    "GROUP BY tool_name, outcome_class) GROUP BY outcome_class ORDER BY c DESC, outcome_class ASC LIMIT ?1";
// Both success counts in one pass over the table (no index holds them).
constexpr const char* kSuccessCounts =
    "SELECT COALESCE(SUM(success = 1), 0), COALESCE(SUM(success = 0), 0) FROM analytics_tool_calls";
constexpr const char* kRecentRows =
    "SELECT id, tool_name, surface, configured_scope, response_bytes, estimated_tokens, duration_ms, success, "
    "outcome_class, capability_state_json FROM analytics_tool_calls ORDER BY id DESC LIMIT ?1";

std::string path_text(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The single value of a one-row query, absent for NULL.
Result<std::optional<std::int64_t>> single_int(sqlite::Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row || st->column_is_null(0)) return std::optional<std::int64_t>();
  auto v = st->column_int64(0);
  if (!v) return v.error();
  return std::optional<std::int64_t>(*v);
}

Result<std::uint64_t> count(sqlite::Connection& conn, const char* sql) {
  auto v = single_int(conn, sql);
  if (!v) return v.error();
  if (!*v) return Error(fmt::format("no count from {}", sql));
  return non_negative(**v);
}

Result<std::vector<AnalyticsGroupCount>> grouped(sqlite::Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_int64(1, kGroupLimit); !b) return b.error();
  std::vector<AnalyticsGroupCount> out;
  while (true) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto value = st->column_text(0);
    if (!value) return value.error();
    auto n = st->column_int64(1);
    if (!n) return n.error();
    out.push_back({std::move(*value), non_negative(*n)});
  }
}

// The stored version text, absent when the meta row is missing.
Result<std::optional<std::string>> stored_version_text(sqlite::Connection& conn) {
  auto st = conn.prepare(kReadVersion);
  if (!st) return st.error();
  if (auto b = st->bind_text(1, kVersionKey); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  auto value = st->column_text(0);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

constexpr const char* kTotalRows = "SELECT COUNT(*) FROM analytics_tool_calls";

// The stored schema version when it reads as a number above this build's;
// none when it does not, when the store has no meta table yet, or when the
// look itself fails.
std::optional<std::uint32_t> newer_schema_version(sqlite::Connection& conn) {
  auto table = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'analytics_meta'");
  if (!table) return std::nullopt;
  auto found = table->step();
  if (!found || !*found) return std::nullopt;
  auto stored = stored_version_text(conn);
  if (!stored || !*stored) return std::nullopt;
  const auto version = parse_schema_version(**stored);
  if (!version || *version <= kVersionNumber) return std::nullopt;
  return version;
}

// Whether the schema's two tables and its index are all there; false when
// the look fails (the schema's own statements then name the fault).
bool schema_complete(sqlite::Connection& conn) {
  auto st = conn.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('analytics_meta', "
      "'analytics_tool_calls')) OR (type = 'index' AND name = 'idx_analytics_tool_calls_tool_outcome')");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto n = st->column_int64(0);
  return n && *n == 3;
}

}  // namespace

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Result<fs::path> analytics_db_path(const std::optional<fs::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  std::optional<fs::path> root = discovery::find_project_root();
  if (!root) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error::wrap("resolving current directory for analytics path", Error(ec.message()));
    root = cwd;
  }
  return *root / kRelativeDbPath;
}

Result<void> refuse_linked_default_path(const fs::path& path, bool files_too) {
  std::vector<fs::path> checked{path.parent_path()};
  if (files_too) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) checked.emplace_back(path.native() + suffix);
  }
  for (const fs::path& p : checked) {
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    return Error(fmt::format("refusing analytics db at {}: {} is a symbolic link", path_text(path), path_text(p)));
  }
  return {};
}

Result<AnalyticsStore> open_analytics_store(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return Error::wrap(fmt::format("creating analytics db parent dir {}", path_text(parent)), Error(ec.message()));
    }
  }
  // SQLite would write its schema into a device (a disk, /dev/null) and
  // leave its journal beside it, so only a file, or a name not yet taken,
  // is opened; a folder still fails in SQLite's own words.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Error::wrap(fmt::format("opening analytics db at {}", path_text(path)), Error("it is not a regular file"));
  }
  // The store's lock serialises all use, so SQLite's own mutex is left out.
  // A relative name gets "./" before it, so that "file:x.db" names that file
  // even where SQLite reads URIs by default.
  const std::string name = path.is_absolute() ? path.native() : "./" + path.native();
  auto conn = sqlite::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return Error::wrap(fmt::format("opening analytics db at {}", path_text(path)), conn.error());
  if (auto r = conn->busy_timeout(5000); !r) {
    return Error::wrap(fmt::format("opening analytics db at {}", path_text(path)), r.error());
  }
  auto state = std::make_shared<StoreState>(std::move(*conn));
  {
    auto guard = state->mu.lock();
    // A store a later release wrote keeps its version row and its tables:
    // stamped "1" here, that release would take its rows for version 1's.
    // A failing look falls through to the schema, which names the fault.
    if (auto newer = newer_schema_version(state->conn)) {
      return Error(fmt::format("analytics db at {} has schema version {}, newer than version {} that this build reads",
                               path_text(path), *newer, kVersionValue));
    }
    // A store that lacks a part of the schema gets all of it and its version
    // row in one transaction: a file it does not fit (another program's
    // table of that name) is then left as it was, and a kill between the
    // statements leaves no half-made schema. Taken at once, so that two
    // processes preparing one new file wait for each other instead of one
    // failing on the other's lock.
    std::optional<sqlite::Transaction> setup;
    if (!schema_complete(state->conn)) {
      auto begun = sqlite::Transaction::begin_immediate(state->conn);
      if (!begun) return Error::wrap("applying analytics schema v1", begun.error());
      setup.emplace(std::move(*begun));
    }
    if (auto r = state->conn.exec(kSchemaV1); !r) return Error::wrap("applying analytics schema v1", r.error());
    // The read commands open the store too: a version row that already reads
    // right is left alone, so reading writes nothing (no journal, no sync).
    auto stored = stored_version_text(state->conn);
    if (!stored) return stored.error();
    if (*stored != std::optional<std::string>(kVersionValue)) {
      auto st = state->conn.prepare(kWriteVersion);
      if (!st) return st.error();
      if (auto b = st->bind_text(1, kVersionKey); !b) return b.error();
      if (auto b = st->bind_text(2, kVersionValue); !b) return b.error();
      if (auto r = st->run(); !r) return r.error();
    }
    if (setup) {
      if (auto r = setup->commit(); !r) return Error::wrap("applying analytics schema v1", r.error());
    }
  }
  return AnalyticsStore{path, std::move(state)};
}

Result<std::uint32_t> read_analytics_schema_version(const AnalyticsStore& store) {
  auto guard = store.state->mu.lock();
  if (guard.poisoned()) return Error(kStoreMutexPoisoned);
  auto stored = stored_version_text(store.state->conn);
  if (!stored) return stored.error();
  if (!*stored) return std::uint32_t{0};
  return parse_schema_version(**stored).value_or(0);
}

Result<std::uint64_t> read_analytics_total(const AnalyticsStore& store) {
  auto guard = store.state->mu.lock();
  if (guard.poisoned()) return Error(kStoreMutexPoisoned);
  return count(store.state->conn, kTotalRows);
}

Result<AnalyticsCounts> read_analytics_counts(const AnalyticsStore& store) {
  auto guard = store.state->mu.lock();
  if (guard.poisoned()) return Error(kStoreMutexPoisoned);
  sqlite::Connection& conn = store.state->conn;
  AnalyticsCounts out;
  auto total = count(conn, kTotalRows);
  if (!total) return total.error();
  out.total_records = *total;
  {
    auto st = conn.prepare(kSuccessCounts);
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return Error(fmt::format("no count from {}", kSuccessCounts));
    auto ok = st->column_int64(0);
    if (!ok) return ok.error();
    auto failed = st->column_int64(1);
    if (!failed) return failed.error();
    out.success_count = non_negative(*ok);
    out.failure_count = non_negative(*failed);
  }
  auto latest = single_int(conn, "SELECT MAX(id) FROM analytics_tool_calls");
  if (!latest) return latest.error();
  out.latest_id = *latest;
  auto tools = grouped(conn, kToolCounts);
  if (!tools) return tools.error();
  out.tool_counts = std::move(*tools);
  auto outcomes = grouped(conn, kOutcomeCounts);
  if (!outcomes) return outcomes.error();
  out.outcome_counts = std::move(*outcomes);
  return out;
}

Result<std::vector<AnalyticsToolCall>> read_recent_analytics_rows(const AnalyticsStore& store, std::uint64_t limit) {
  auto guard = store.state->mu.lock();
  if (guard.poisoned()) return Error(kStoreMutexPoisoned);
  auto st = store.state->conn.prepare(kRecentRows);
  if (!st) return st.error();
  // Past INT64_MAX SQLite would read a negative limit as "no limit" anyway.
  const auto bound = limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit);
  if (auto b = st->bind_int64(1, bound); !b) return b.error();
  std::vector<AnalyticsToolCall> rows;
  while (true) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) return rows;
    AnalyticsToolCall row;
    auto id = st->column_int64(0);
    if (!id) return id.error();
    row.id = *id;
    std::string* texts[] = {&row.tool_name, &row.surface, &row.configured_scope};
    for (int i = 0; i < 3; ++i) {
      auto t = st->column_text(1 + i);
      if (!t) return t.error();
      *texts[i] = std::move(*t);
    }
    auto bytes = st->column_int64(4);
    if (!bytes) return bytes.error();
    row.response_bytes = non_negative(*bytes);
    if (!st->column_is_null(5)) {
      auto tokens = st->column_int64(5);
      if (!tokens) return tokens.error();
      row.estimated_tokens = non_negative(*tokens);
    }
    auto ms = st->column_int64(6);
    if (!ms) return ms.error();
    row.duration_ms = non_negative(*ms);
    auto success = st->column_int64(7);
    if (!success) return success.error();
    row.success = *success != 0;
    auto outcome = st->column_text(8);
    if (!outcome) return outcome.error();
    row.outcome_class = std::move(*outcome);
    auto caps = st->column_text(9);
    if (!caps) return caps.error();
    row.capability_state_json = std::move(*caps);
    rows.push_back(std::move(row));
  }
}

}  // namespace tessarin::analytics::store
