/*
 * Wraps SQLite handles in owning types whose failures come back as Result values. A Connection
 * opens the database and prepares Statements; a Transaction issues BEGIN, COMMIT and ROLLBACK
 * through a Connection. Cached statements share a slot with their connection: they leave it when
 * handed out and return to it when released. Because the slot is shared, a statement can outlive
 * its connection and still learn that it must finalize itself.
 */
#include "common/sqlite.h"

#include <utility>

#include <fmt/format.h>

namespace tessarin::sqlite {

// Holds only statements nobody is using, keyed by their exact SQL text. Once closed is set,
// released statements are finalized instead of stored.
struct Statement::CacheSlot {
  std::unordered_map<std::string, sqlite3_stmt*> idle;
  bool closed = false;
};

namespace {

// SQLite reuses its message buffer, so the text is copied into the Error at once. A null handle
// means SQLite could not even allocate one.
Error db_error(sqlite3* db) { return Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory"); }

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Names the type found, not the one wanted: text in column 2, called path, gives "Invalid column
// type Text at index: 2, name: path".
Error column_type_error(sqlite3_stmt* stmt, int index, int type) {
  if (index < 0 || index >= sqlite3_column_count(stmt)) return Error(fmt::format("Invalid column index: {}", index));
  const char* name = sqlite3_column_name(stmt, index);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), index,
                           name != nullptr ? name : ""));
}

}  // namespace

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<CacheSlot> cache, std::string sql)
    : stmt_(stmt), db_(db), cache_(std::move(cache)), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), cache_(std::move(other.cache_)), sql_(std::move(other.sql_)) {
  // A null stmt_ marks the moved-from object as empty, so its release() does nothing.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  // If two statements with the same SQL were out at once, the first one back is kept and the
  // second is finalized. Statements from prepare() have no cache and are finalized too.
  if (cache_ && !cache_->closed && !cache_->idle.contains(sql_)) {
    // Reset before storing, so an idle statement holds no read lock and the next user sees no old
    // bindings.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->idle.emplace(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

Error Statement::error() const { return db_error(db_); }

// Parameter indexes start at 1, whereas the column readers count from 0. SQLITE_TRANSIENT makes
// SQLite copy the bytes, so value need not outlive the call.
Result<void> Statement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return error();
  }
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Result<void> Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}

// Steps to the end and discards any rows.
Result<void> Statement::run() {
  while (true) {
    auto more = step();
    // The Result itself tells whether the step failed; the bool inside tells whether there was a
    // row.
    if (!more) return more.error();
    if (!*more) return {};
  }
}

// Needed before binding again, as SQLite refuses binds on a statement that has been stepped.
// Parameters not bound afterwards read as NULL. The code from sqlite3_reset is ignored because it
// only repeats a failure step() has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// Strict about the stored type: SQLite itself would quietly turn the text 12abc into 12, while
// here it is an error.
Result<std::int64_t> Statement::column_int64(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return column_type_error(stmt_, index, type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return view.error();
  return std::string(*view);
}

// The view points into SQLite's memory and lasts only until the statement is stepped, reset or
// released; column_text returns a copy. The length comes from the byte count, so embedded NULs
// survive.
Result<std::string_view> Statement::column_text_view(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return column_type_error(stmt_, index, type);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<double> Statement::column_double(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  // Integers are accepted as well, so a stored 3 reads as 3.0; beyond 2^53 the value may be
  // rounded.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (type != SQLITE_FLOAT) return column_type_error(stmt_, index, type);
  return sqlite3_column_double(stmt_, index);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<Statement::CacheSlot>()) {}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The slot is gone in a moved-from connection. Otherwise idle statements are finalized here, and
  // closed tells those still in use to finalize themselves later.
  if (cache_) {
    for (auto& [sql, stmt] : cache_->idle) sqlite3_finalize(stmt);
    cache_->idle.clear();
    cache_->closed = true;
    cache_.reset();
  }
  // A statement still held elsewhere keeps the handle alive until it goes.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is copied before the close. SQLite usually returns a
    // handle even when opening fails, and it must still be closed.
    Error e = db != nullptr ? db_error(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  // Every database here sits in a project's data folder, which a repository
  // or an archive can ship: its schema must not run code of its own. A view
  // in a table's place or an INSTEAD OF trigger could loop for ever, so
  // neither is ever used; our own schemas have none.
  const std::pair<int, int> settings[] = {{SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                                          {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                          {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                          {SQLITE_DBCONFIG_DEFENSIVE, 1}};
  for (const auto& [op, value] : settings) {
    // A refused setting fails the whole open, so no Connection is returned with only some of them
    // applied.
    if (sqlite3_db_config(db, op, value, nullptr) != SQLITE_OK) {
      Error e = db_error(db);
      sqlite3_close_v2(db);
      return e;
    }
  }
  return Connection(db);
}

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The Error copies the message, which SQLite allocated and which has to be freed with
    // sqlite3_free.
    Error e(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return e;
  }
  return {};
}

// Compiles only the first statement in sql; exec() runs several.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return db_error(db_);
  }
  return Statement(stmt, db_, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_->idle.find(key); it != cache_->idle.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taken out of the map while in use, so two holders cannot step the same statement. The key
    // travels along for its return.
    cache_->idle.erase(it);
    return Statement(stmt, db_, cache_, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return db_error(db_);
  }
  return Statement(stmt, db_, cache_, std::move(key));
}

Result<void> Connection::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return db_error(db_);
  return {};
}

// Takes no lock until the first read or write, so a later write can still find the database busy.
Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r.error();
  return Transaction(conn);
}

// Claims the write lock now, so a competing writer shows up here and not halfway through the work.
Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r.error();
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!open_) return {};
  // A failed COMMIT leaves open_ set, so the caller may try again and the destructor otherwise
  // rolls back.
  if (auto r = conn_->exec("COMMIT"); !r) return r.error();
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared first, so the destructor does nothing after an explicit rollback. A failing ROLLBACK
  // is ignored, as a destructor has no way to report it.
  open_ = false;
  // SQLite may have ended the transaction itself (a full disk, say).
  if (sqlite3_get_autocommit(conn_->handle()) == 0) (void)conn_->exec("ROLLBACK");
}

}  // namespace tessarin::sqlite
