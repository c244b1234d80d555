// The usage database read through the store, with rows written by SQLite's
// C API as another program would write them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "analytics/store.h"
#include "sqlite_fixture.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using namespace analytics::store;

// Runs the test body from `dir`, back to the old folder afterwards.
class InFolder {
 public:
  // The initialiser list reads the current folder before the body changes it, so old_ holds the
  // folder to go back to. The working folder belongs to the whole process, not to one thread.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Also runs when an ASSERT returns early from the test, so later tests do not inherit the
  // changed folder.
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Opens the store or ends the test. ASSERT macros need a void function, so a failure is first
// recorded with its full message through EXPECT and then thrown, which gtest reports as a failed
// test. On success the store is moved out of the result.
AnalyticsStore open_ok(const fs::path& p) {
  auto s = open_analytics_store(p);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full_message());
  if (!s) throw std::runtime_error("open failed");
  return std::move(*s);
}

TEST(AnalyticsStore, OpenCreatesFoldersAndKeepsRows) {
  testkit::TempDir tmp;
  // Neither "a" nor "b" exists yet, so the open has to create two levels of folders before SQLite
  // can create the file.
  const fs::path db = tmp.path() / "a" / "b" / "analytics.db";
  {
    auto s = open_ok(db);
    EXPECT_EQ(s.path, db);
    EXPECT_EQ(*read_analytics_schema_version(s), 1u);
  }
  EXPECT_TRUE(fs::is_regular_file(db));
  // sql_exec gives the error text, so "" means that both statements ran. The version text 'one' is
  // not a number; the next open has to treat it like a missing version and still keep the row
  // added here.
  EXPECT_EQ(testkit::sql_exec(db, testkit::row_sql("get_symbol", "found", 1) +
                                      "UPDATE analytics_meta SET value = 'one' WHERE key = 'schema_version';"),
            "");
  {
    auto s = open_ok(db);
    EXPECT_EQ(read_analytics_counts(s)->total_records, 1u);
  }
  // Opening the store again replaced 'one' with '1'. The same open must not do this for a number
  // above 1, which the next step checks with 9.
  EXPECT_EQ(testkit::sql_rows(db, "SELECT value FROM analytics_meta"), std::vector<std::string>{"1"});
  // A later release's store is refused, its version row left as it was.
  ASSERT_EQ(testkit::sql_exec(db, "UPDATE analytics_meta SET value = '9' WHERE key = 'schema_version'"), "");
  auto later = open_analytics_store(db);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(),
            fmt::format("analytics db at {} has schema version 9, newer than version 1 that this build reads", db.string()));
  // The row is read again after the refusal, because an open that wrote its own version before
  // comparing would leave '1' here.
  EXPECT_EQ(testkit::sql_rows(db, "SELECT value FROM analytics_meta"), std::vector<std::string>{"9"});
  ASSERT_EQ(testkit::sql_exec(db, "UPDATE analytics_meta SET value = '1' WHERE key = 'schema_version'"), "");
  // The schema as the oracle sees it: both tables and the index.
  EXPECT_EQ(testkit::sql_rows(db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"table|analytics_meta", "table|analytics_tool_calls",
                                      "index|idx_analytics_tool_calls_tool_outcome"}));

  // A bare file name creates no folder.
  const fs::path bare_dir = tmp.path() / "bare";
  fs::create_directories(bare_dir);
  {
    // Declared before the store, so it is destroyed after it: the relative path keeps its meaning
    // for as long as the store lives.
    InFolder here(bare_dir);
    auto s = open_ok("analytics.db");
    EXPECT_EQ(s.path, fs::path("analytics.db"));
  }
  // The listing is taken after the store has gone. One entry means that neither a folder nor a
  // SQLite side file was left beside the database.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(bare_dir)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"analytics.db"});

  // A file where a parent folder belongs.
  tmp.write("file", "x");
  // "file" is a regular file, so "file/sub" cannot be created. The message names the parent folder
  // rather than the database, and the reason from the system is kept as the single cause.
  auto blocked = open_analytics_store(tmp.path() / "file" / "sub" / "analytics.db");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), fmt::format("creating analytics db parent dir {}", (tmp.path() / "file/sub").string()));
  ASSERT_EQ(blocked.error().causes().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "file"));
}

TEST(AnalyticsStore, SchemaChecksCountBytes) {
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  // The returned store is dropped at once. Its open has created the schema, and the statements
  // below test the table's own checks without going through the store.
  open_ok(db);
  struct Case {
    std::string tool;
    std::string outcome;
    bool accepted;
  };
  std::string e64;
  // Separates bytes from characters: 64 two-byte characters are 128 bytes and fit the limit, while
  // one more "a" makes 129 bytes in just 65 characters and is refused. A check that counted
  // characters would accept both.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";  // 128 bytes in 64 characters
  // The outcome is matched by exact text against a fixed set, so "Found" is refused although
  // "found" is accepted.
  const Case cases[] = {
      {std::string(128, 'a'), "found", true},   {std::string(129, 'a'), "found", false},
      {e64, "found", true},                     {e64 + "a", "found", false},
      {"t", "internal_failure", true},          {"t", "Found", false},
      {"t", "other", false},
  };
  for (const auto& c : cases) {
    const std::string why = testkit::sql_exec(db, testkit::row_sql(c.tool, c.outcome, 1));
    EXPECT_EQ(why.empty(), c.accepted) << c.tool.size() << " " << c.outcome << ": " << why;
  }
  // The first row has -1 response bytes and the second has 2 as its success value. The third
  // passes "-1" as row_sql's last argument, the same place where NULL is accepted at the end of
  // the test.
  const std::string bad[] = {
      "INSERT INTO analytics_tool_calls (tool_name, surface, configured_scope, response_bytes, duration_ms, success,"
      " outcome_class, capability_state_json) VALUES ('t', 'm', 's', -1, 0, 1, 'found', '[]')",
      "INSERT INTO analytics_tool_calls (tool_name, surface, configured_scope, response_bytes, duration_ms, success,"
      " outcome_class, capability_state_json) VALUES ('t', 'm', 's', 0, 0, 2, 'found', '[]')",
      testkit::row_sql("t", "found", 1, "-1"),
  };
  for (const auto& sql : bad) EXPECT_NE(testkit::sql_exec(db, sql), "") << sql;
  EXPECT_EQ(testkit::sql_exec(db, testkit::row_sql("t", "found", 1, "NULL")), "");
}

TEST(AnalyticsStore, SchemaVersionReadings) {
  struct Case {
    const char* stored;  // nullptr: the row removed
    std::uint32_t expected;
  };
  // One leading plus and leading zeros are accepted, blanks and a minus are not. 4294967295 is the
  // largest 32-bit value, and one more reads as 0 instead of wrapping. A missing row and
  // unreadable text both give 0 and not an error.
  const Case cases[] = {{nullptr, 0},     {"one", 0},         {"+1", 1}, {"1", 1},          {"+", 0},
                        {"-1", 0},        {"", 0},            {" 1", 0}, {"007", 7},        {"4294967295", 4294967295u},
                        {"4294967296", 0}, {"99999999999999999999", 0}};
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  auto s = open_ok(db);
  for (const auto& c : cases) {
    // The UPDATE needs no WHERE, since the table holds just the version row.
    const std::string sql = c.stored ? fmt::format("UPDATE analytics_meta SET value = '{}'", c.stored)
                                     : std::string("DELETE FROM analytics_meta");
    ASSERT_EQ(testkit::sql_exec(db, sql), "");
    // The store was opened before the change was made through another connection, so the version
    // has to be read from the file again on this call.
    auto v = read_analytics_schema_version(s);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.expected) << (c.stored ? c.stored : "(removed)");
    // Puts the deleted row back. Without it the UPDATE of the next cases would change nothing, and
    // "+1" would read as 0 instead of 1.
    if (!c.stored) {
      ASSERT_EQ(testkit::sql_exec(db, "INSERT INTO analytics_meta VALUES ('schema_version', '1')"), "");
    }
  }
}

TEST(AnalyticsStore, CountsAndRows) {
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  auto s = open_ok(db);

  // An empty table.
  auto empty = read_analytics_counts(s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total_records + empty->success_count + empty->failure_count, 0u);
  EXPECT_FALSE(empty->latest_id.has_value());
  EXPECT_TRUE(empty->tool_counts.empty());
  EXPECT_TRUE(empty->outcome_counts.empty());
  EXPECT_TRUE(read_recent_analytics_rows(s, 100)->empty());

  // 25 tools: t00 once ... t24 25 times, plus "B" and "a" tied at 30 (byte order puts "B" first).
  std::string sql = "BEGIN;";
  // Tool number t gets t + 1 rows, 1 + 2 + ... + 25 = 325 in all. Every fifth row of a tool,
  // starting with its first, is "not_found". The surrounding transaction spares SQLite a separate
  // commit for each insert.
  for (int t = 0; t < 25; ++t)
    for (int i = 0; i <= t; ++i) sql += testkit::row_sql(fmt::format("t{:02}", t), i % 5 ? "found" : "not_found", 1);
  // "a" has 30 failures and "B" has 30 successes, so the expected totals are 355 successes and 30
  // failures.
  for (int i = 0; i < 30; ++i) sql += testkit::row_sql("a", "internal_failure", 0) + testkit::row_sql("B", "ambiguous", 1);
  sql += "COMMIT;";
  ASSERT_EQ(testkit::sql_exec(db, sql), "");
  auto counts = read_analytics_counts(s);
  ASSERT_TRUE(counts.ok()) << counts.error().full_message();
  EXPECT_EQ(counts->total_records, 325u + 60u);
  EXPECT_EQ(counts->success_count, 325u + 30u);
  EXPECT_EQ(counts->failure_count, 30u);
  // The ids of a fresh table count up from 1, so the last of the 385 rows has id 385.
  EXPECT_EQ(counts->latest_id, std::optional<std::int64_t>(385));
  // There are 27 tools but the list stops at 20. "B" and "a" take two places, which leaves 18 for
  // t24 down to t07, and t07 has 8 rows.
  ASSERT_EQ(counts->tool_counts.size(), 20u);
  EXPECT_EQ(counts->tool_counts[0].value, "B");
  EXPECT_EQ(counts->tool_counts[1].value, "a");
  EXPECT_EQ(counts->tool_counts[0].count, 30u);
  EXPECT_EQ(counts->tool_counts[2].value, "t24");
  EXPECT_EQ(counts->tool_counts[19].value, "t07");
  EXPECT_EQ(counts->tool_counts[19].count, 8u);
  // The numbers stand for column positions: group by outcome, then order by count downwards and by
  // name among equals. Here that gives found 250, not_found 75, then ambiguous and
  // internal_failure with 30 each.
  const auto oracle = testkit::sql_rows(db, "SELECT outcome_class, COUNT(*) FROM analytics_tool_calls GROUP BY 1 ORDER BY 2 DESC, 1");
  ASSERT_EQ(counts->outcome_counts.size(), oracle.size());
  for (std::size_t i = 0; i < oracle.size(); ++i)
    EXPECT_EQ(fmt::format("{}|{}", counts->outcome_counts[i].value, counts->outcome_counts[i].count), oracle[i]);

  // Ids 3, 7 and 5 with a limit of 2; a NULL token count; success as stored.
  ASSERT_EQ(testkit::sql_exec(db, "DELETE FROM analytics_tool_calls;"
                                  "INSERT INTO analytics_tool_calls VALUES (3, 'x', 's', 'c', 1, 1, 1, 1, 'found', '[]');"
                                  "INSERT INTO analytics_tool_calls VALUES (7, 'y', 's', 'c', 9, NULL, 4, 0, 'not_found', '{\"a\":1}');"
                                  "INSERT INTO analytics_tool_calls VALUES (5, 'z', 's', 'c', 2, 0, 3, 1, 'found', '[]');"),
            "");
  // "Recent" goes by id and not by the order of insertion: the rows came in as 3, 7, 5, and a
  // limit of 2 gives 7 and then 5.
  auto rows = read_recent_analytics_rows(s, 2);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 7);
  EXPECT_EQ((*rows)[0].tool_name, "y");
  EXPECT_EQ((*rows)[0].response_bytes, 9u);
  // A NULL token count stays absent, while the stored 0 of row 5 comes back as a present zero.
  EXPECT_FALSE((*rows)[0].estimated_tokens.has_value());
  EXPECT_EQ((*rows)[0].duration_ms, 4u);
  EXPECT_FALSE((*rows)[0].success);
  EXPECT_EQ((*rows)[0].capability_state_json, "{\"a\":1}");
  EXPECT_EQ((*rows)[1].id, 5);
  EXPECT_EQ((*rows)[1].estimated_tokens, std::optional<std::uint64_t>(0));
  EXPECT_TRUE((*rows)[1].success);
  EXPECT_EQ(read_recent_analytics_rows(s, 0)->size(), 0u);
  // UINT64_MAX does not fit SQLite's signed 64-bit integers. The read must still return the three
  // rows and not fail on the limit.
  EXPECT_EQ(read_recent_analytics_rows(s, UINT64_MAX)->size(), 3u);
}

TEST(AnalyticsStore, ForeignTableValues) {
  // Another program's table without types or checks.
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  // The table is there before the store's first open, which keeps it as it is. Values that the
  // store's own schema would refuse therefore reach the reading code.
  ASSERT_EQ(testkit::sql_exec(db, "CREATE TABLE analytics_tool_calls (id INTEGER PRIMARY KEY, tool_name, surface,"
                                  " configured_scope, response_bytes, estimated_tokens, duration_ms, success,"
                                  " outcome_class, capability_state_json);"
                                  "INSERT INTO analytics_tool_calls VALUES (1, 'n', 's', 'c', -5, -2, -1, 7, 'found', '[]');"),
            "");
  auto s = open_ok(db);
  auto rows = read_recent_analytics_rows(s, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().full_message();
  ASSERT_EQ(rows->size(), 1u);
  // The fields are unsigned, so the stored -5, -2 and -1 read as 0 instead of turning into huge
  // numbers. The token count is a present 0, not an absent one.
  EXPECT_EQ((*rows)[0].response_bytes, 0u);
  EXPECT_EQ((*rows)[0].estimated_tokens, std::optional<std::uint64_t>(0));
  EXPECT_EQ((*rows)[0].duration_ms, 0u);
  // A single row reads as a success for the stored 7, whereas the summary counts just the rows
  // where success = 1.
  EXPECT_TRUE((*rows)[0].success);

  struct Case {
    const char* value;
    const char* counts_error;  // nullptr: the counts still read
    const char* rows_error;
  };
  // The index in the message is the column's place in the failing statement: tool_name comes first
  // in the grouped count and second, after the id, in the row listing.
  const Case cases[] = {
      {"X'00ff'", "Invalid column type Blob at index: 0, name: tool_name",
       "Invalid column type Blob at index: 1, name: tool_name"},
      {"42", "Invalid column type Integer at index: 0, name: tool_name",
       "Invalid column type Integer at index: 1, name: tool_name"},
      {"NULL", "Invalid column type Null at index: 0, name: tool_name",
       "Invalid column type Null at index: 1, name: tool_name"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(testkit::sql_exec(db, fmt::format("UPDATE analytics_tool_calls SET tool_name = {}", c.value)), "");
    auto counts = read_analytics_counts(s);
    ASSERT_FALSE(counts.ok()) << c.value;
    EXPECT_EQ(counts.error().full_message(), c.counts_error);
    auto r = read_recent_analytics_rows(s, 10);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().full_message(), c.rows_error);
  }
}

// Another program's table of the same name that the schema's index cannot
// be built on: the open fails, and the file keeps exactly the schema it had
// (no version table made beside it). A store lacking only its version row
// still gets it.
TEST(AnalyticsStore, ASchemaThatDoesNotFitLeavesTheFileAsItWas) {
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  // The table has a column x and no tool_name, so the index of the schema cannot be built on it.
  ASSERT_EQ(testkit::sql_exec(db, "CREATE TABLE analytics_tool_calls (x); INSERT INTO analytics_tool_calls VALUES (1);"),
            "");
  // Lists the whole schema without a name filter, so whatever a half-applied open left behind
  // would show up.
  const std::string kSchemaOf = "SELECT type, name FROM sqlite_master ORDER BY name";
  const std::vector<std::string> before = testkit::sql_rows(db, kSchemaOf);
  auto refused = open_analytics_store(db);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_message(), "applying analytics schema v1: no such column: tool_name");
  EXPECT_EQ(testkit::sql_rows(db, kSchemaOf), before);
  EXPECT_EQ(testkit::sql_rows(db, "SELECT x FROM analytics_tool_calls"), std::vector<std::string>{"1"});

  const fs::path ready = tmp.path() / "ready.db";
  // Takes the full version 1 schema and removes only the version row, which the open has to add
  // without touching the rest.
  ASSERT_EQ(testkit::sql_exec(ready, std::string(testkit::kForeignSchemaV1) + "DELETE FROM analytics_meta;"), "");
  auto s = open_ok(ready);
  EXPECT_EQ(testkit::sql_rows(ready, "SELECT key, value FROM analytics_meta"),
            std::vector<std::string>{"schema_version|1"});
}

// Several processes preparing one new file at once: each waits for the one
// that holds the write lock, none fails on it.
TEST(AnalyticsStore, OpensOfOneNewFileAtOnceAllSucceed) {
  testkit::TempDir tmp;
  // Processes that start together may still miss each other, so the race is run five times, each
  // time on a new file.
  for (int round = 0; round < 5; ++round) {
    const fs::path db = tmp.path() / fmt::format("r{}.db", round);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit, which skips the destructors and exit handlers inherited
      // from the test process. An ordinary return would delete the shared temporary folder and go
      // on running tests in the child.
      if (pid == 0) _exit(open_analytics_store(db).ok() ? 0 : 1);
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // Eight processes prepared the file, yet exactly one version row may exist.
    EXPECT_EQ(testkit::sql_rows(db, "SELECT key, value FROM analytics_meta"),
              std::vector<std::string>{"schema_version|1"});
  }
}

// The summary reads its figures with fewer passes than one statement per
// figure; on another program's untyped table (success values that are
// neither 0 nor 1, text, real or NULL; an outcome that is not text) every
// figure still equals its own statement's.
TEST(AnalyticsStore, CountsEqualTheirOwnStatementsOnAForeignTable) {
  testkit::TempDir tmp;
  const fs::path db = tmp.path() / "analytics.db";
  std::string sql =
      "CREATE TABLE analytics_tool_calls (id INTEGER PRIMARY KEY, tool_name, surface, configured_scope,"
      " response_bytes, estimated_tokens, duration_ms, success, outcome_class, capability_state_json);";
  // In an untyped column the text '1' does not equal the number 1, but 1.0 does. Over 60 rows, 1
  // and 1.0 come up 7 times each, which makes 14 successes; 0 comes up 7 times and 0.0 6 times,
  // which makes 13 failures. The other 33 rows are neither.
  const char* successes[] = {"1", "0", "NULL", "2", "'1'", "1.0", "'yes'", "-1", "0.0"};
  const char* outcomes[] = {"'found'", "'not_found'", "'Found'", "'found '", "'z'"};
  int id = 0;
  // The lists are walked with the periods 7, 9 and 5, which share no factor, so no combination of
  // tool, success and outcome repeats within 60 rows.
  for (int i = 0; i < 60; ++i) {
    sql += fmt::format("INSERT INTO analytics_tool_calls VALUES ({}, 't{}', 's', 'c', 1, 1, 1, {}, {}, '[]');", ++id,
                       i % 7, successes[i % 9], outcomes[i % 5]);
  }
  ASSERT_EQ(testkit::sql_exec(db, sql), "");
  auto s = open_ok(db);
  const auto one = [&](const char* q) { return testkit::sql_rows(db, q).at(0); };
  auto counts = read_analytics_counts(s);
  ASSERT_TRUE(counts.ok()) << counts.error().full_message();
  EXPECT_EQ(std::to_string(counts->total_records), one("SELECT COUNT(*) FROM analytics_tool_calls"));
  EXPECT_EQ(std::to_string(counts->success_count), one("SELECT COUNT(*) FROM analytics_tool_calls WHERE success = 1"));
  EXPECT_EQ(std::to_string(counts->failure_count), one("SELECT COUNT(*) FROM analytics_tool_calls WHERE success = 0"));
  EXPECT_EQ(std::to_string(*counts->latest_id), one("SELECT MAX(id) FROM analytics_tool_calls"));
  // Writes the groups in the "value|count" form of sql_rows, so comparing the two lists checks the
  // order as well as the numbers.
  const auto groups = [](const std::vector<AnalyticsGroupCount>& g) {
    std::vector<std::string> out;
    for (const auto& e : g) out.push_back(fmt::format("{}|{}", e.value, e.count));
    return out;
  };
  EXPECT_EQ(groups(counts->outcome_counts),
            testkit::sql_rows(db, "SELECT outcome_class, COUNT(*) FROM analytics_tool_calls GROUP BY outcome_class"
                                  " ORDER BY COUNT(*) DESC, outcome_class ASC LIMIT 20"));
  EXPECT_EQ(groups(counts->tool_counts),
            testkit::sql_rows(db, "SELECT tool_name, COUNT(*) FROM analytics_tool_calls GROUP BY tool_name"
                                  " ORDER BY COUNT(*) DESC, tool_name ASC LIMIT 20"));
  // An outcome that is not text fails as its own statement would.
  ASSERT_EQ(testkit::sql_exec(db, "UPDATE analytics_tool_calls SET outcome_class = 7 WHERE id = 3"), "");
  auto bad = read_analytics_counts(s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full_message(), "Invalid column type Integer at index: 0, name: outcome_class");
}

TEST(AnalyticsStore, PoisonedLockStopsEveryRead) {
  testkit::TempDir tmp;
  auto s = open_ok(tmp.path() / "analytics.db");
  try {
    // The guard lives inside the try block, so unwinding releases it before the reads below need
    // the lock. Being released during an exception is what marks the lock as poisoned.
    auto guard = s.state->mu.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_analytics_counts(s).error().message(), kStoreMutexPoisoned);
  EXPECT_EQ(read_analytics_schema_version(s).error().message(), kStoreMutexPoisoned);
  EXPECT_EQ(read_recent_analytics_rows(s, 1).error().message(), kStoreMutexPoisoned);
  EXPECT_STREQ(kStoreMutexPoisoned, "analytics mutex poisoned");
}

TEST(AnalyticsStore, DefaultPathFollowsTheProjectRoot) {
  testkit::TempDir tmp;
  // The working folder is reported with its links resolved, so the expected paths must start from
  // the resolved form too.
  const fs::path base = fs::canonical(tmp.path());
  // The .git folder makes "repo" a project root. "loose" has none, so there the working folder
  // itself is the base.
  fs::create_directories(base / "repo/.git");
  fs::create_directories(base / "repo/src/deep");
  fs::create_directories(base / "loose/sub");
  struct Case {
    fs::path cwd;
    std::optional<fs::path> explicit_path;
    fs::path expected;
  };
  // A given path comes back unchanged, neither joined to the root nor made absolute. An empty path
  // still counts as given and does not select the default.
  const Case cases[] = {
      {base / "repo/src/deep", std::nullopt, base / "repo/.tessarin/analytics.db"},
      {base / "repo", std::nullopt, base / "repo/.tessarin/analytics.db"},
      {base / "loose/sub", std::nullopt, base / "loose/sub/.tessarin/analytics.db"},
      {base / "repo/src", fs::path("rel/x.db"), fs::path("rel/x.db")},
      {base / "repo/src", fs::path(""), fs::path("")},
  };
  for (const auto& c : cases) {
    InFolder here(c.cwd);
    auto p = analytics_db_path(c.explicit_path);
    ASSERT_TRUE(p.ok());
    // Compares the stored text, because path equality goes by elements and would overlook a
    // doubled slash.
    EXPECT_EQ(p->native(), c.expected.native()) << c.cwd;
  }
  // Working out the path must not create the folder it names.
  EXPECT_FALSE(fs::exists(base / "repo/.tessarin"));
}

}  // namespace
}  // namespace tessarin
