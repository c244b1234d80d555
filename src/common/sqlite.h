// A thin RAII layer over SQLite: connections, statements (optionally from a
// per-connection cache of persistent prepared statements) and transactions.
// Errors carry SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace tessarin::sqlite {

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  // True while a row is ready.
  Result<bool> step();
  // Steps until done; a row is no error.
  Result<void> run();
  void reset();

  bool column_is_null(int index) const;
  // Typed reads that refuse another storage class (NULL included).
  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;
  // The same without a copy; valid until the next step or reset.
  Result<std::string_view> column_text_view(int index) const;
  // A REAL, or an INTEGER widened to double.
  Result<double> column_double(int index) const;

 private:
  friend class Connection;
  struct CacheSlot;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<CacheSlot> cache, std::string sql);
  Error error() const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<CacheSlot> cache_;  // set when the statement goes back to a cache
  std::string sql_;
};

class Connection {
 public:
  // `flags` as for sqlite3_open_v2 (SQLITE_OPEN_*). The file may come from
  // outside: views and triggers are off and the defensive mode on, so a
  // schema it brings runs nothing of its own.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters.
  Result<void> exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepared once (SQLITE_PREPARE_PERSISTENT) and handed back to the cache
  // when the Statement is destroyed.
  Result<Statement> prepare_cached(std::string_view sql);
  Result<void> busy_timeout(int milliseconds);
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<Statement::CacheSlot> cache_;
};

// Begins with "BEGIN DEFERRED" (begin_immediate: "BEGIN IMMEDIATE", the
// write lock taken at once); rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  static Result<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) { other.open_ = false; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  // A failed commit leaves the transaction open; destruction rolls it back.
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn), open_(true) {}
  Connection* conn_;
  bool open_;
};

}  // namespace tessarin::sqlite
