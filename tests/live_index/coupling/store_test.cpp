/*
 * These tests pin down how the coupling store lays out its database and what it does with bad
 * input. They compare the SQL constants with quoted texts, then open real database files in
 * temporary directories and go through the public functions: opening, the two meta readers and the
 * row conversion. Where a test needs a state that those functions don't produce, it writes raw SQL
 * through with_connection, using the helpers scalar and exec. Expected failures come back as
 * results that carry a message and causes. A poisoned store is the exception: it throws.
 */
#include "live_index/coupling/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "live_index/coupling/sql.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;

// The texts as they are quoted for the store, written out with real line
// breaks.
TEST(CouplingSql, EveryTextIsTheQuotedOne) {
  // The raw strings keep their line breaks and leading spaces, and those count in the comparison.
  // Reindenting one side alone makes the test fail, even though SQLite would run both texts alike.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {coupling_sql::kSchemaMeta, R"sql(CREATE TABLE IF NOT EXISTS coupling_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);)sql"},
      {coupling_sql::kSchemaCoupling, R"sql(CREATE TABLE IF NOT EXISTS coupling (
    anchor_key     TEXT NOT NULL,
    partner_key    TEXT NOT NULL,
    shared_commits INTEGER NOT NULL,
    weighted_score REAL NOT NULL,
    last_commit_ts INTEGER NOT NULL,
    PRIMARY KEY (anchor_key, partner_key)
);)sql"},
      {coupling_sql::kSchemaAnchorIndex, R"sql(CREATE INDEX IF NOT EXISTS idx_coupling_anchor_score
    ON coupling (anchor_key, weighted_score DESC);)sql"},
      {coupling_sql::kSchemaActive, R"sql(CREATE TABLE IF NOT EXISTS coupling_active_commits (
    commit_oid TEXT PRIMARY KEY,
    commit_ts  INTEGER NOT NULL
);)sql"},
      {coupling_sql::kSchemaLedger, R"sql(CREATE TABLE IF NOT EXISTS coupling_commit_edges (
    commit_oid  TEXT NOT NULL,
    anchor_key  TEXT NOT NULL,
    partner_key TEXT NOT NULL,
    shared_inc  INTEGER NOT NULL,
    base_weight REAL NOT NULL,
    commit_ts   INTEGER NOT NULL,
    PRIMARY KEY (commit_oid, anchor_key, partner_key)
);)sql"},
      {coupling_sql::kSchemaLedgerIndex, R"sql(CREATE INDEX IF NOT EXISTS idx_ledger_pair
    ON coupling_commit_edges (anchor_key, partner_key);)sql"},
      {coupling_sql::kInsertSchemaVersion, R"sql(INSERT OR IGNORE INTO coupling_meta (key, value) VALUES (?1, ?2))sql"},
      {coupling_sql::kSelectMeta, R"sql(SELECT value FROM coupling_meta WHERE key = ?1)sql"},
      {coupling_sql::kSelectPartners, R"sql(SELECT anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts
             FROM coupling
             WHERE anchor_key = ?1 AND shared_commits >= ?2
             ORDER BY weighted_score DESC
             LIMIT ?3)sql"},
      {coupling_sql::kClearCoupling, R"sql(DELETE FROM coupling)sql"},
      {coupling_sql::kClearActive, R"sql(DELETE FROM coupling_active_commits)sql"},
      {coupling_sql::kClearLedger, R"sql(DELETE FROM coupling_commit_edges)sql"},
      {coupling_sql::kInsertCoupling, R"sql(INSERT INTO coupling
                     (anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts)
                 VALUES (?1, ?2, ?3, ?4, ?5))sql"},
      {coupling_sql::kInsertActive, R"sql(INSERT INTO coupling_active_commits (commit_oid, commit_ts) VALUES (?1, ?2))sql"},
      {coupling_sql::kInsertLedger, R"sql(INSERT INTO coupling_commit_edges
                     (commit_oid, anchor_key, partner_key, shared_inc, base_weight, commit_ts)
                 VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql"},
      {coupling_sql::kUpsertHead, R"sql(INSERT INTO coupling_meta (key, value) VALUES (?1, ?2)
                     ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql"},
      {coupling_sql::kDeleteMeta, R"sql(DELETE FROM coupling_meta WHERE key = ?1)sql"},
      {coupling_sql::kUpsertMeta, R"sql(INSERT INTO coupling_meta (key, value) VALUES (?1, ?2)
             ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql"},
      {coupling_sql::kSelectActive, R"sql(SELECT commit_oid, commit_ts FROM coupling_active_commits)sql"},
      {coupling_sql::kDecay, R"sql(UPDATE coupling SET weighted_score = weighted_score * ?1)sql"},
      {coupling_sql::kSelectLedger, R"sql(SELECT anchor_key, partner_key, shared_inc, base_weight, commit_ts
                 FROM coupling_commit_edges
                 WHERE commit_oid = ?1)sql"},
      {coupling_sql::kSubtract, R"sql(UPDATE coupling
                    SET shared_commits = shared_commits - ?1,
                        weighted_score = weighted_score - ?2
                  WHERE anchor_key = ?3 AND partner_key = ?4)sql"},
      {coupling_sql::kDeleteLedger, R"sql(DELETE FROM coupling_commit_edges WHERE commit_oid = ?1)sql"},
      {coupling_sql::kDeleteActive, R"sql(DELETE FROM coupling_active_commits WHERE commit_oid = ?1)sql"},
      {coupling_sql::kDeleteEmpty, R"sql(DELETE FROM coupling WHERE shared_commits <= 0)sql"},
      {coupling_sql::kRecomputeLast, R"sql(UPDATE coupling
                    SET last_commit_ts = (
                        SELECT MAX(commit_ts) FROM coupling_commit_edges
                         WHERE anchor_key = ?1 AND partner_key = ?2
                    )
                  WHERE anchor_key = ?1 AND partner_key = ?2)sql"},
      {coupling_sql::kUpsertCoupling, R"sql(INSERT INTO coupling
                     (anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts)
                 VALUES (?1, ?2, ?3, ?4, ?5)
                 ON CONFLICT(anchor_key, partner_key) DO UPDATE SET
                     shared_commits = coupling.shared_commits + excluded.shared_commits,
                     weighted_score = coupling.weighted_score + excluded.weighted_score,
                     last_commit_ts = MAX(coupling.last_commit_ts, excluded.last_commit_ts))sql"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run reports each text that differs.
  for (const auto& [ours, quoted] : texts) EXPECT_EQ(ours, quoted);
  // The batch joins the six schema statements. It starts with a newline and puts a blank line
  // between one statement and the next.
  const std::string batch = coupling_sql::schema_batch();
  EXPECT_EQ(batch.front(), '\n');
  // Each search starts where the last match ended, so a statement that is present but out of order
  // isn't found. That fixes the order as well as the contents: the coupling table, for example,
  // has to come before the index built on it.
  std::size_t at = 0;
  for (auto stmt : {coupling_sql::kSchemaMeta, coupling_sql::kSchemaCoupling, coupling_sql::kSchemaAnchorIndex,
                    coupling_sql::kSchemaActive, coupling_sql::kSchemaLedger, coupling_sql::kSchemaLedgerIndex}) {
    const auto p = batch.find(stmt, at);
    // This must stop the test, because the next line adds to p and would give a meaningless
    // position from npos.
    ASSERT_NE(p, std::string::npos) << stmt;
    at = p + stmt.size();
    // Nothing is compared after the last statement, as no further one follows it.
    if (stmt != coupling_sql::kSchemaLedgerIndex) EXPECT_EQ(batch.substr(at, 2), "\n\n");
  }
}

// Runs a query and returns the first column of its first row as text. Callers turn numbers into
// text within the SQL, as in count(*) || ''. The lambda returns a string, so it uses EXPECT:
// gtest's ASSERT macros contain a plain return and only fit functions returning void.
std::string scalar(CouplingStore& store, const std::string& query) {
  return store.with_connection([&](sqlite::Connection& c) {
    auto stmt = c.prepare(query);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << query;
    auto v = stmt->column_text(0);
    return v.ok() ? *v : std::string("<not text>");
  });
}

// Runs one or more statements separated by semicolons. A failing ASSERT leaves only this helper,
// so the calling test goes on after the failure has been recorded.
void exec(CouplingStore& store, const std::string& sql) {
  auto r = store.with_connection([&](sqlite::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Opens the same file twice. The second open has to find the schema in place and leave the edited
// rows as they are.
TEST(CouplingStore, OpenCreatesTheSchemaOnceAndKeepsRows) {
  testkit::TempDir tmp;
  // Neither proj nor .tessarin exists yet, so opening also has to create the missing parent
  // directories.
  const fs::path db = tmp.path() / "proj" / ".tessarin" / "coupling.db";
  {
    auto store = open_coupling_store(db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The inner SELECT sorts the names before they are joined, which gives a fixed order. The
    // filter leaves out SQLite's own entries, such as the automatic indexes behind the text
    // primary keys.
    EXPECT_EQ(scalar(**store,
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                     "'sqlite_%' ORDER BY name)"),
              "coupling,coupling_active_commits,coupling_commit_edges,coupling_meta,idx_coupling_anchor_score,"
              "idx_ledger_pair");
    EXPECT_EQ(scalar(**store, "SELECT value FROM coupling_meta WHERE key = 'schema_version'"), "1");
    // On a fresh store, a missing key is a successful read without a value, not an error.
    EXPECT_EQ(*read_cold_build_completed_at(**store), std::nullopt);
    EXPECT_EQ(*read_last_indexed_head_oid(**store), std::nullopt);
    // The version 7 is a marker. If the second open wrote its own version over the stored one, the
    // check below would read 1 again.
    exec(**store, "UPDATE coupling_meta SET value = '7' WHERE key = 'schema_version';"
                  "INSERT INTO coupling VALUES ('file:a', 'file:b', 2, 1.5, 10);");
  }
  // The first handle went out of scope with the block above, so this open starts from what is in
  // the file.
  auto again = open_coupling_store(db);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // "1:7" means one version row whose value is still 7: INSERT OR IGNORE neither added a row nor
  // replaced the old one.
  EXPECT_EQ(scalar(**again, "SELECT count(*) || ':' || max(value) FROM coupling_meta WHERE key = 'schema_version'"),
            "1:7");
  EXPECT_EQ(scalar(**again, "SELECT count(*) || '' FROM coupling"), "1");
}

// The build time must parse as a whole 64-bit integer, while the HEAD id is handed back exactly as
// stored.
TEST(CouplingStore, MetaReadersParseStrictly) {
  testkit::TempDir tmp;
  auto store = open_coupling_store(tmp.path() / "c.db");
  ASSERT_TRUE(store.ok());
  // One leading sign is accepted, but not a blank, trailing letters or a sign alone. The largest
  // 64-bit value parses, and the number one above it gives no value instead of being clamped. The
  // smallest is written with numeric_limits because its digits without the minus don't fit a
  // signed 64-bit literal.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1700000000", 1700000000}, {"+42", 42}, {"-5", -5},   {"", std::nullopt},    {"12a", std::nullopt},
      {" 1", std::nullopt},       {"+", std::nullopt}, {"yesterday", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},   {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, want] : cases) {
    // The key is the primary key, so OR REPLACE is what lets each round overwrite the value of the
    // round before.
    exec(**store, std::string("INSERT OR REPLACE INTO coupling_meta VALUES ('cold_build_completed_at', '") + text +
                      "')");
    // Text that is no number still gives a successful result, only an empty one. The sync relies
    // on this to build anew instead of failing.
    auto got = read_cold_build_completed_at(**store);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // The blanks around the id and its mixed case must survive, which shows that the reader neither
  // trims nor folds.
  exec(**store, "INSERT INTO coupling_meta VALUES ('last_indexed_head_oid', ' ABC def ')");
  EXPECT_EQ(*read_last_indexed_head_oid(**store), std::optional<std::string>(" ABC def "));
  // SQLite's TEXT affinity leaves blobs alone, so the column really holds a blob here. The reader
  // then reports an error, unlike the empty result for a missing key.
  exec(**store, "UPDATE coupling_meta SET value = x'00ff' WHERE key = 'last_indexed_head_oid'");
  EXPECT_FALSE(read_last_indexed_head_oid(**store).ok());  // a blob is no text
}

// Feeds rows of literals to read_coupling_row. Selecting them without a table matters, since the
// column types of the real table would convert some values on insert, such as the integer 3 in a
// REAL column.
TEST(CouplingStore, RowsConvertByTheStoreRules) {
  testkit::TempDir tmp;
  auto store = open_coupling_store(tmp.path() / "c.db");
  ASSERT_TRUE(store.ok());
  struct Case {
    const char* values;
    bool ok;
  };
  // The shared count must fit 32 unsigned bits: 4294967295 passes, while -1 and 4294967296 fail.
  // An integer score is accepted, but text or NULL is not. A fractional timestamp and a blob as a
  // key are refused too.
  const Case cases[] = {{"'a', 'b', 2, 3, 9", true},          {"'a', 'b', -1, 1.0, 9", false},
                        {"'a', 'b', 4294967296, 1.0, 9", false}, {"'a', 'b', 4294967295, 1.0, 9", true},
                        {"'a', 'b', 2, 'x', 9", false},         {"'a', 'b', 2, 1.0, 9.5", false},
                        {"'a', x'ff', 2, 1.0, 9", false},       {"'a', 'b', 2, NULL, 9", false}};
  for (const auto& c : cases) {
    auto row = (*store)->with_connection([&](sqlite::Connection& conn) {
      auto stmt = conn.prepare(std::string("SELECT ") + c.values);
      EXPECT_TRUE(stmt.ok());
      // The statement has to stand on a row before its columns can be read.
      EXPECT_TRUE(*stmt->step());
      return read_coupling_row(*stmt);
    });
    EXPECT_EQ(row.ok(), c.ok) << c.values;
    // In the first case the score is the integer 3, and it must arrive as the double 3.0.
    if (row.ok() && std::string(c.values) == "'a', 'b', 2, 3, 9") EXPECT_DOUBLE_EQ(row->weighted_score, 3.0);
  }
}

// Each failing step of the open puts its own message on the error, so a caller can tell a bad file
// from a bad path.
TEST(CouplingStore, OpenFailuresNameTheirStep) {
  testkit::TempDir tmp;
  // SQLite doesn't read a file's header until it is first used. A file of 4096 x characters
  // therefore opens, and fails only when the schema is applied.
  tmp.write("junk.db", std::string(4096, 'x'));
  auto junk = open_coupling_store(tmp.path() / "junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message(), "applying coupling schema v1");
  // SQLite's own text is kept as a cause below the step's message.
  EXPECT_EQ(junk.error().causes().at(0), "file is not a database");

  // A link at the store's place is refused, and its target stays untouched.
  tmp.write("elsewhere.db", "");
  fs::create_directories(tmp.path() / "p" / ".tessarin");
  fs::create_symlink(tmp.path() / "elsewhere.db", tmp.path() / "p" / ".tessarin" / "coupling.db");
  auto linked = open_coupling_store(tmp.path() / "p" / ".tessarin" / "coupling.db");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().message().starts_with("opening coupling db at ")) << linked.error().message();
  // An empty file counts as a valid empty database. Had the link been followed, the schema would
  // have been written there and the size would no longer be 0.
  EXPECT_EQ(fs::file_size(tmp.path() / "elsewhere.db"), 0u);

  // A regular file stands where a directory is needed, so creating the parent fails before any
  // database is opened.
  tmp.write("file", "x");
  auto parent = open_coupling_store(tmp.path() / "file" / "sub" / "c.db");
  ASSERT_FALSE(parent.ok());
  EXPECT_EQ(parent.error().message(), "creating coupling db parent dir " + (tmp.path() / "file" / "sub").string());
  // The explicit length 3 keeps the zero byte in the name. Without it the string would end after
  // "a" and name an ordinary path.
  EXPECT_FALSE(open_coupling_store(tmp.path() / std::string("a\0b", 3)).ok());
}

// An exception that escapes a with_connection callback reaches the caller unchanged and also marks
// the store, so later uses are refused.
TEST(CouplingStore, PoisonedMutexStopsEveryUse) {
  testkit::TempDir tmp;
  auto store = open_coupling_store(tmp.path() / "c.db");
  ASSERT_TRUE(store.ok());
  // The return type is spelled out because a lambda that only throws would otherwise return void.
  EXPECT_THROW((*store)->with_connection([](sqlite::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  try {
    (void)read_last_indexed_head_oid(**store);
    // Reached only when the read above returned normally. The try block is there so that the
    // exception's text can be checked as well as its type.
    ADD_FAILURE() << "no throw";
  } catch (const CouplingPoisoned& e) {
    EXPECT_STREQ(e.what(), "coupling mutex poisoned");
  }
}

}  // namespace
}  // namespace tessarin::live_index
