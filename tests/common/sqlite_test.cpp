/*
 * Tests the SQLite wrapper against real databases, mostly in memory, and then the mutex that
 * remembers an exception. Two helpers supply a fresh table and a row count, and the tests run
 * statements through the connection and judge them by the rows left behind. Failures come back as
 * results carrying a message, so each value is checked or dereferenced before use. Statements are
 * stepped to a row before their columns are read.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/poisonable_mutex.h"
#include "support/support.h"

namespace tessarin::sqlite {
namespace {

// Each ":memory:" connection owns a private database that vanishes with it, so the table has to be
// created on the very connection that is returned.
Connection memory_db() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER)").ok());
  return std::move(*c);
}

// An aggregate without GROUP BY yields exactly one row, even for an empty table, so a single step
// must report a row. Column indexes start at 0, whereas bound parameters start at 1.
std::int64_t count(Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(st.ok() && *st->step());
  return *st->column_int64(0);
}

TEST(Sqlite, CachedStatementsAreReusedWithFreshBindings) {
  Connection c = memory_db();
  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto st = c.prepare_cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, std::to_string(i)).ok());
    ASSERT_TRUE(st->bind_int64(2, i).ok());
    ASSERT_TRUE(st->run().ok());
    // Asks SQLite itself for the first statement on this connection. The same pointer on each pass
    // means the text was not prepared again. Each st leaves scope at the end of its pass, which
    // frees the statement for the next one.
    sqlite3_stmt* now = sqlite3_next_stmt(c.handle(), nullptr);
    if (i == 0) first = now;
    EXPECT_EQ(now, first);
  }
  EXPECT_EQ(count(c), 3);
  // Two users of one text at once each get their own statement.
  auto a = c.prepare_cached("SELECT n FROM t WHERE k = ?1");
  // a is still alive here, so b cannot borrow its statement. If they shared one, binding "2" would
  // overwrite "1" and both would read the same row.
  auto b = c.prepare_cached("SELECT n FROM t WHERE k = ?1");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->bind_text(1, "1").ok() && b->bind_text(1, "2").ok());
  ASSERT_TRUE(*a->step() && *b->step());
  EXPECT_EQ(*a->column_int64(0), 1);
  EXPECT_EQ(*b->column_int64(0), 2);
  // A statement may outlive its connection.
  Connection gone = std::move(c);
  { Connection end = std::move(gone); }
}

TEST(Sqlite, ErrorsCarrySqlitesMessage) {
  Connection c = memory_db();
  auto bad = c.prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such table: missing");
  // The INTEGER column does not force a type: 'text' cannot be converted to a number and is stored
  // as text. ORDER BY k below puts the NULL row first and the text row second.
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES ('a', NULL), ('b', 'text')").ok());
  auto st = c.prepare("SELECT k, n FROM t ORDER BY k");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(1).error().message(), "Invalid column type Null at index: 1, name: n");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(1).error().message(), "Invalid column type Text at index: 1, name: n");
  EXPECT_EQ(st->column_text(5).error().message(), "Invalid column index: 5");
  auto dup = c.exec("INSERT INTO t VALUES ('a', 1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
}

// A database planted by someone else (written here through the C API with
// the defaults): its view loops for ever, its triggers would rewrite our
// rows. Opened through Connection::open, neither runs; each use is an error
// at once and the tables stay ours.
TEST(Sqlite, APlantedSchemaRunsNothingOfItsOwn) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "planted.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The recursive query counts up from 1 and x < 0 never holds, so reading meta would search
    // without end and never produce a row.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER);"
                           "CREATE TABLE seen(x);"
                           "CREATE VIEW meta AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT CAST(x AS TEXT) AS key, 'v' AS value FROM c WHERE x < 0;"
                           "CREATE TRIGGER into_meta INSTEAD OF INSERT ON meta BEGIN INSERT INTO seen VALUES (1); END;"
                           "CREATE TRIGGER after_t AFTER INSERT ON t BEGIN DELETE FROM t; INSERT INTO seen VALUES (2); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto c = Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const struct {
    const char* sql;
    bool ok;
  } cases[] = {
      {"SELECT value FROM meta WHERE key = 'a'", false},  // would never end
      {"SELECT count(*) FROM meta", false},
      {"INSERT INTO meta (key, value) VALUES ('a', 'b')", false},
      {"INSERT INTO t VALUES ('a', 1)", true},  // the trigger would delete it
      {"CREATE TRIGGER again AFTER INSERT ON t BEGIN DELETE FROM t; END", true},  // made, never fired
      {"INSERT INTO t VALUES ('b', 2)", true},
      {"PRAGMA writable_schema = ON", true},  // refused silently by the defensive mode
      {"UPDATE sqlite_master SET sql = 'x' WHERE name = 't'", false},
  };
  for (const auto& row : cases) EXPECT_EQ(c->exec(row.sql).ok(), row.ok) << row.sql;
  // Rows 'a' and 'b' both remain. Either trigger on t would have emptied the table after an
  // insert.
  EXPECT_EQ(count(*c), 2);
  auto seen = c->prepare("SELECT count(*) FROM seen");
  ASSERT_TRUE(seen.ok() && *seen->step());
  // Both planted triggers write to seen, so zero rows means that neither ran.
  EXPECT_EQ(*seen->column_int64(0), 0);
}

TEST(Sqlite, TransactionsRollBackUnlessCommitted) {
  Connection c = memory_db();
  {
    // tx is destroyed at the closing brace without a commit, which undoes the insert. Without the
    // transaction, SQLite would have kept 'x' at once.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES ('x', 1)").ok());
  }
  EXPECT_EQ(count(c), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES ('y', 1)").ok());
    // After the commit, leaving the scope must not undo anything. The count is then 1, for 'y'
    // alone, since 'x' was rolled back.
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(c), 1);
}

TEST(PoisonableMutex, AnExceptionLeavingTheSectionPoisonsIt) {
  PoisonableMutex mu;
  { auto g = mu.lock(); }
  EXPECT_FALSE(mu.poisoned());
  try {
    // The guard lives inside the outer try, so the second throw destroys it during unwinding, and
    // that is what poisons the mutex. The inner exception is caught while the guard is still held
    // and leaves it unpoisoned.
    auto g = mu.lock();
    try {
      throw std::runtime_error("inner");  // caught inside: no poison
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.poisoned());
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
  // A poisoned mutex can still be locked; the new guard reports the state and leaves the decision
  // to its holder.
  EXPECT_TRUE(mu.lock().poisoned());
}

}  // namespace
}  // namespace tessarin::sqlite
