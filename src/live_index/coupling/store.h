// The co-change coupling store: `.tessarin/coupling.db`, one SQLite
// connection behind one mutex, shared by reference counting; its schema,
// meta readers and row records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/poisonable_mutex.h"
#include "common/sqlite.h"

namespace tessarin::live_index {

// What a holder that finds the store's lock poisoned throws; it ends the
// operation and is caught at the edge of its task or thread.
struct CouplingPoisoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CouplingStore {
 public:
  explicit CouplingStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  CouplingStore(const CouplingStore&) = delete;
  CouplingStore& operator=(const CouplingStore&) = delete;

  // Runs `f(connection)` under the store's mutex.
  template <typename F>
  auto with_connection(F&& f) {
    auto guard = mu_.lock();
    if (guard.poisoned()) throw CouplingPoisoned("coupling mutex poisoned");
    return f(conn_);
  }

 private:
  PoisonableMutex mu_;
  sqlite::Connection conn_;
};

using CouplingStoreHandle = std::shared_ptr<CouplingStore>;

struct CouplingRow {
  std::string anchor_key;
  std::string partner_key;
  std::uint32_t shared_commits = 0;
  double weighted_score = 0.0;
  std::int64_t last_commit_ts = 0;
};

struct CouplingLedgerRow {
  std::string anchor_key;
  std::string partner_key;
  std::uint32_t shared_inc = 0;
  double base_weight = 0.0;
  std::int64_t commit_ts = 0;
};

struct ActiveCommitRow {
  std::string commit_oid;
  std::int64_t commit_ts = 0;
};

// Column readers with the store's conversion rules: text must be UTF-8,
// unsigned fields 0..4294967295, doubles take REAL or INTEGER.
Result<std::string> coupling_text_column(const sqlite::Statement& stmt, int index);
Result<std::uint32_t> coupling_u32_column(const sqlite::Statement& stmt, int index);
Result<CouplingRow> read_coupling_row(const sqlite::Statement& stmt);
Result<CouplingLedgerRow> read_ledger_row(const sqlite::Statement& stmt);
Result<ActiveCommitRow> read_active_commit_row(const sqlite::Statement& stmt);

// Creates the parent folder, opens (creating) the database without
// following a link at its path, and applies schema version 1.
Result<CouplingStoreHandle> open_coupling_store(const std::filesystem::path& path);

// Absent when unset or not a decimal integer.
Result<std::optional<std::int64_t>> read_cold_build_completed_at(CouplingStore& store);
Result<std::optional<std::string>> read_last_indexed_head_oid(CouplingStore& store);

// A signed decimal integer: optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace tessarin::live_index
