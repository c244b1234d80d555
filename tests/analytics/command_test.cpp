// `tessarin analytics …` as a user runs it: the built binary in a temporary
// project, its exact output, and SQLite's C API to build and check the files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sqlite_fixture.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that two snapshots can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON string body of a path as the command writes it.
std::string json_text(const std::string& s) {
  // Escapes just the quote, the backslash and the tab, which is enough for the temporary paths
  // these tests format into expected output; other control characters would pass through raw.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out;
}

// Gives each test its own temporary base with a project in it and runs the built binary there.
// `db` is the store the command is expected to choose when no --db-path is given.
class AnalyticsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because expected output contains these paths as text, and the working folder
    // a process reads back from the system has no links in it.
    base = fs::canonical(tmp.path());
    project = base / "proj";
    fs::create_directories(project / ".git");
    // Runs start in this subfolder by default while `db` lies under the project, so a default path
    // taken from the working folder alone would fail the tests.
    fs::create_directories(project / "src/deep");
    db = project / ".tessarin/analytics.db";
  }

  // Puts "analytics" before the arguments, so callers pass the mode and its flags only. An empty
  // `cwd` means src/deep.
  testkit::ProcessOptions options(std::vector<std::string> args, const fs::path& cwd) {
    testkit::ProcessOptions opts;
    opts.args.push_back("analytics");
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.cwd = cwd.empty() ? project / "src/deep" : cwd;
    // Both home folders lie in the temporary base, so settings or data of the user running the
    // tests do not take part.
    opts.env["HOME"] = (base / "home").string();
    opts.env["TESSARIN_HOME"] = (base / "th").string();
    opts.env["TESSARIN_NO_DAEMON"] = "1";
    opts.timeout_ms = 120000;
    return opts;
  }
  // Runs the command to its end and returns exit code, stdout and stderr, which the tests compare
  // separately.
  testkit::ProcessResult run(std::vector<std::string> args, const fs::path& cwd = {}) {
    return testkit::run_process(testkit::tessarin_binary(), options(std::move(args), cwd));
  }
  // A database made by "another program", with three rows.
  void make_db(const fs::path& where) {
    fs::create_directories(where.parent_path());
    // Later tests count on these rows: ids 1 to 3, two successes and one failure, search_text
    // twice, and estimated tokens NULL in row 2 and 7 in row 3. ASSERT_EQ returns from this helper
    // alone, not from the calling test, and needs it to be void.
    ASSERT_EQ(testkit::sql_exec(where, std::string(testkit::kForeignSchemaV1) +
                                           testkit::row_sql("search_text", "found", 1) +
                                           testkit::row_sql("get_symbol", "not_found", 1, "NULL") +
                                           testkit::row_sql("search_text", "invalid_request", 0, "7")),
              "");
  }

  testkit::TempDir tmp;
  fs::path base, project, db;
};

// A missing database is a normal answer, not an error: the read modes report "disabled" with exit
// code 0, and a reset lists the four names it looked for as missing.
TEST_F(AnalyticsCommand, EveryModeOnAMissingDatabase) {
  const std::string p = json_text(db.string());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Doubled braces are fmt's escape for one brace. A bare export expects the limit 100, and 5000
  // is expected back as 1000, the limit in force rather than the one asked for.
  const Case cases[] = {
      {{"status"},
       fmt::format("{{\n  \"mode\": \"disabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": false,\n"
                   "  \"schema_version\": null,\n  \"total_records\": null\n}}\n",
                   p)},
      {{"summary"},
       fmt::format("{{\n  \"mode\": \"disabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": false,\n"
                   "  \"summary\": null\n}}\n",
                   p)},
      {{"export"},
       fmt::format("{{\n  \"mode\": \"disabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": false,\n"
                   "  \"limit\": 100,\n  \"records\": []\n}}\n",
                   p)},
      {{"export", "--limit", "5000"},
       fmt::format("{{\n  \"mode\": \"disabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": false,\n"
                   "  \"limit\": 1000,\n  \"records\": []\n}}\n",
                   p)},
      {{"reset"},
       fmt::format("{{\n  \"mode\": \"reset\",\n  \"db_path\": \"{0}\",\n  \"removed\": [],\n  \"missing\": [\n"
                   "    \"{0}\",\n    \"{0}-wal\",\n    \"{0}-shm\",\n    \"{0}-journal\"\n  ]\n}}\n",
                   p)},
      // A path in a folder that does not exist: no folder is made for it.
      {{"status", "--db-path", "nowhere/x.db"},
       "{\n  \"mode\": \"disabled\",\n  \"db_path\": \"nowhere/x.db\",\n  \"db_exists\": false,\n"
       "  \"schema_version\": null,\n  \"total_records\": null\n}\n"},
      {{"status", "--db-path", ""},
       "{\n  \"mode\": \"disabled\",\n  \"db_path\": \"\",\n  \"db_exists\": false,\n"
       "  \"schema_version\": null,\n  \"total_records\": null\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
  // Asking about a store must not create its folder, neither in the project, nor in the working
  // folder, nor for the path given by hand.
  EXPECT_FALSE(fs::exists(project / ".tessarin"));
  EXPECT_FALSE(fs::exists(project / "src/deep/nowhere"));
  EXPECT_FALSE(fs::exists(project / "src/deep/.tessarin"));
}

// Checks the exact documents for the three rows of make_db, then that the reads left the file as
// it was.
TEST_F(AnalyticsCommand, ReportsAnotherProgramsRows) {
  make_db(db);
  // Taken before the first run, so the comparison at the end covers every command in between.
  const std::string made = slurp(db);
  const std::string p = json_text(db.string());
  auto status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("{{\n  \"mode\": \"enabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": true,\n"
                                    "  \"schema_version\": 1,\n  \"total_records\": 3\n}}\n",
                                    p));

  auto summary = run({"summary"});
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  // The order is part of the check: search_text with 2 comes before get_symbol with 1, and the
  // three outcomes, each counted once, stand in name order.
  EXPECT_EQ(summary.out,
            fmt::format("{{\n  \"mode\": \"enabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": true,\n"
                        "  \"summary\": {{\n    \"total_records\": 3,\n    \"success_count\": 2,\n"
                        "    \"failure_count\": 1,\n    \"latest_id\": 3,\n    \"tool_counts\": [\n"
                        "      {{\n        \"value\": \"search_text\",\n        \"count\": 2\n      }},\n"
                        "      {{\n        \"value\": \"get_symbol\",\n        \"count\": 1\n      }}\n    ],\n"
                        "    \"outcome_counts\": [\n"
                        "      {{\n        \"value\": \"found\",\n        \"count\": 1\n      }},\n"
                        "      {{\n        \"value\": \"invalid_request\",\n        \"count\": 1\n      }},\n"
                        "      {{\n        \"value\": \"not_found\",\n        \"count\": 1\n      }}\n    ]\n  }}\n}}\n",
                        p));

  // The newest row, so it stands first in an export. Row 2 below differs in having null tokens,
  // which must be written as null and not as 0.
  const std::string row3 =
      "    {\n      \"id\": 3,\n      \"tool_name\": \"search_text\",\n      \"surface\": \"mcp\",\n"
      "      \"configured_scope\": \"project\",\n      \"response_bytes\": 10,\n      \"estimated_tokens\": 7,\n"
      "      \"duration_ms\": 2,\n      \"success\": false,\n      \"outcome_class\": \"invalid_request\",\n"
      "      \"capability_state_json\": \"[]\"\n    }";
  const std::string row2 =
      "    {\n      \"id\": 2,\n      \"tool_name\": \"get_symbol\",\n      \"surface\": \"mcp\",\n"
      "      \"configured_scope\": \"project\",\n      \"response_bytes\": 10,\n      \"estimated_tokens\": null,\n"
      "      \"duration_ms\": 2,\n      \"success\": true,\n      \"outcome_class\": \"not_found\",\n"
      "      \"capability_state_json\": \"[]\"\n    }";
  // Wraps records in the document around them, so the cases differ only in limit and rows. The
  // limit is text because it is pasted in as it stands.
  auto doc = [&](const std::string& limit, const std::string& records) {
    return fmt::format("{{\n  \"mode\": \"enabled\",\n  \"db_path\": \"{}\",\n  \"db_exists\": true,\n"
                       "  \"limit\": {},\n  \"records\": {}\n}}\n",
                       p, limit, records);
  };
  // An empty `out` asks for the looser check in the loop: the limit line and the oldest row.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Limit 2 over three rows shows both the cut and the newest-first order. 18446744073709551615 is
  // the largest unsigned 64-bit value: it must still parse and then be lowered to 1000.
  const Case cases[] = {
      {{"export", "--limit", "0"}, doc("0", "[]")},
      {{"export", "--limit", "1"}, doc("1", "[\n" + row3 + "\n  ]")},
      {{"export", "--limit", "2"}, doc("2", "[\n" + row3 + ",\n" + row2 + "\n  ]")},
      {{"export", "--limit", "1000"}, ""},
      {{"export", "--limit", "1001"}, ""},
      {{"export", "--limit", "18446744073709551615"}, ""},
      {{"export"}, ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    } else {
      // One argument means a bare export with its default of 100; the other loosely checked cases
      // ask for 1000 or more and must show 1000.
      const std::string limit = c.args.size() == 1 ? "100" : "1000";
      EXPECT_NE(r.out.find(fmt::format("\n  \"limit\": {},\n", limit)), std::string::npos) << c.args.back();
      // Row 1 is the last in the export, so finding it shows that the limit did not cut the three
      // rows.
      EXPECT_NE(r.out.find("\"id\": 1,"), std::string::npos);
    }
  }
  // A limit out of the unsigned 64-bit range is the parser's error.
  auto over = run({"export", "--limit", "18446744073709551616"});
  // Exit code 2 marks a command line that was rejected, while the failures of a run in these tests
  // give 1.
  EXPECT_EQ(over.exit_code, 2);
  EXPECT_EQ(over.out, "");
  auto negative = run({"export", "--limit", "-1"});
  EXPECT_EQ(negative.exit_code, 2);
  // Reading wrote nothing: not a row, not the file's change counter.
  EXPECT_EQ(testkit::sql_rows(db, "SELECT COUNT(*) FROM analytics_tool_calls"), std::vector<std::string>{"3"});
  // A plain truth check, so a mismatch does not print two binary files.
  EXPECT_TRUE(slurp(db) == made);
}

// The path in the output must be the one given, changed only by JSON escaping, and a relative path
// must not be made absolute.
TEST_F(AnalyticsCommand, PathTextsAreWrittenAsGiven) {
  // A quote, a tab, non-ASCII and 0x7F in a folder name; a relative path stays relative.
  const std::string odd = "q\"t\tb\\\xC3\xBC\x7F";
  fs::create_directories(project / odd);
  make_db(project / odd / "analytics.db");
  const std::string rel = odd + "/analytics.db";
  auto r = run({"status", "--db-path", rel}, project);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The quote, the tab and the backslash are escaped, while the two bytes of the non-ASCII letter
  // and 0x7F come out raw.
  EXPECT_EQ(r.out,
            "{\n  \"mode\": \"enabled\",\n  \"db_path\": \"q\\\"t\\tb\\\\\xC3\xBC\x7F/analytics.db\",\n"
            "  \"db_exists\": true,\n  \"schema_version\": 1,\n  \"total_records\": 3\n}\n");
  auto reset = run({"reset", "--db-path", rel}, project);
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  const std::string j = "q\\\"t\\tb\\\\\xC3\xBC\x7F/analytics.db";
  // make_db leaves only the main file behind, so that one is removed and the three side names are
  // missing.
  EXPECT_EQ(reset.out, fmt::format("{{\n  \"mode\": \"reset\",\n  \"db_path\": \"{0}\",\n  \"removed\": [\n"
                                   "    \"{0}\"\n  ],\n  \"missing\": [\n    \"{0}-wal\",\n    \"{0}-shm\",\n"
                                   "    \"{0}-journal\"\n  ]\n}}\n",
                                   j));
  // Bytes that are not UTF-8 in a path become U+FFFD.
  auto bad = run({"status", "--db-path", "a\xFF" "b.db"}, project);
  EXPECT_EQ(bad.exit_code, 0) << bad.err;
  // The byte 0xFF becomes EF BF BD, which is U+FFFD in UTF-8. The literals are split before "b.db"
  // because b is a hex digit and would be read as part of the escape.
  EXPECT_NE(bad.out.find("\"db_path\": \"a\xEF\xBF\xBD" "b.db\""), std::string::npos) << bad.out;
}

// Text from another program may hold bytes that are not UTF-8, and the output must still be JSON.
TEST_F(AnalyticsCommand, ForeignTextsThatAreNotUtf8) {
  make_db(db);
  // X'66FF6F' is "f", a byte that is never valid UTF-8, and "o"; the cast stores it as text rather
  // than as a blob. Row 3 is changed because it is the one that an export with limit 1 returns.
  ASSERT_EQ(testkit::sql_exec(db, "UPDATE analytics_tool_calls SET tool_name = CAST(X'66FF6F' AS TEXT) WHERE id = 3;"
                                  "UPDATE analytics_tool_calls SET capability_state_json = '{\"k\":\"\x01\"}' WHERE id = 3"),
            "");
  auto r = run({"export", "--limit", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"tool_name\": \"f\xEF\xBF\xBDo\","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"capability_state_json\": \"{\\\"k\\\":\\\"\\u0001\\\"}\""), std::string::npos) << r.out;
  auto s = run({"summary"});
  EXPECT_EQ(s.exit_code, 0) << s.err;
  // The summary prints tool names through its counts, so the replacement has to happen there as
  // well.
  EXPECT_NE(s.out.find("\"value\": \"f\xEF\xBF\xBDo\","), std::string::npos) << s.out;
}

// The export is written without building a document: every text a foreign
// row can hold must come out as the replacing tree dump writes it.
TEST_F(AnalyticsCommand, ExportBytesEqualTheTreeDumpOfOddRows) {
  using Json = nlohmann::ordered_json;
  // The text with a NUL gives its length because a plain literal would end at the NUL. The invalid
  // forms matter for how many replacement characters each one yields, which has to agree with the
  // JSON library.
  const std::string texts[] = {
      "",
      std::string("nul\0in", 6),
      "\"\\/\b\f\n\r\t\x01\x1f\x7f",
      "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",  // two-, three- and four-byte forms
      "f\xFFo",                                 // a byte never in UTF-8
      "\xC0\xAF",                               // overlong
      "\xED\xA0\x80",                           // a surrogate
      "\xF4\x90\x80\x80",                       // past U+10FFFF
      "\xE2\x82",                               // cut short at the end
      "\xE2\xFF\x82\xAC",                       // cut short in the middle
      "\x80\xBF",                               // continuation bytes alone
  };
  // Hex carries a NUL, quotes and invalid bytes into the statement unchanged, which quoted SQL
  // text could not do.
  auto hex = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) h += fmt::format("{:02X}", c);
    return fmt::format("CAST(X'{}' AS TEXT)", h);
  };
  // An untyped foreign table, so no CHECK stands between the bytes and the read.
  std::string sql =
      "CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE analytics_tool_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, tool_name, surface, configured_scope,"
      " response_bytes, estimated_tokens, duration_ms, success, outcome_class, capability_state_json);";
  Json records = Json::array();
  const std::size_t n = std::size(texts);
  for (std::size_t i = 0; i < n; ++i) {
    // Each text in every column over the rows; the integers at their edges.
    const std::string& a = texts[i];
    // Each column takes the text one further on, wrapping at the end. With 11 texts, row index 10
    // uses texts 10, 0, 1, 2 and 3, so over the rows each text visits each of the five text
    // columns.
    const std::string& b = texts[(i + 1) % n];
    const std::string& c = texts[(i + 2) % n];
    const std::string& d = texts[(i + 3) % n];
    const std::string& e = texts[(i + 4) % n];
    // Odd rows hold the largest signed 64-bit value and even rows small ones, 0 among them. Tokens
    // are NULL where the index divides by 3, as in rows 0, 3, 6 and 9.
    const std::int64_t big = i % 2 ? INT64_MAX : static_cast<std::int64_t>(i);
    sql += fmt::format("INSERT INTO analytics_tool_calls VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {});", i + 1,
                       hex(a), hex(b), hex(c), big, i % 3 ? std::to_string(big) : "NULL", i * 1000, i % 2, hex(d),
                       hex(e));
    // The same row as a JSON tree. Keys keep the order in which they are set here, so this order
    // must match the one the export writes.
    Json row = Json::object();
    row["id"] = i + 1;
    row["tool_name"] = a;
    row["surface"] = b;
    row["configured_scope"] = c;
    row["response_bytes"] = static_cast<std::uint64_t>(big);
    row["estimated_tokens"] = i % 3 ? Json(static_cast<std::uint64_t>(big)) : Json(nullptr);
    row["duration_ms"] = static_cast<std::uint64_t>(i * 1000);
    row["success"] = i % 2 == 1;
    row["outcome_class"] = d;
    row["capability_state_json"] = e;
    // Put at the front because the export lists the highest id first.
    records.insert(records.begin(), std::move(row));
  }
  fs::create_directories(db.parent_path());
  ASSERT_EQ(testkit::sql_exec(db, sql), "");
  // A path that needs escaping too.
  const fs::path odd = project / ".tessarin" / "q\"\t\xC3\xBC" / "analytics.db";
  fs::create_directories(odd.parent_path());
  // A copy under a path with a quote, a tab and a non-ASCII letter, so that the path in the
  // document is compared with the library's escaping too.
  fs::copy_file(db, odd);

  for (const fs::path& where : {db, odd}) {
    // Nothing, one row and all rows cover the empty array, an array without a comma and one with
    // commas between records.
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, n}) {
      Json doc = Json::object();
      doc["mode"] = "enabled";
      doc["db_path"] = where.string();
      doc["db_exists"] = true;
      doc["limit"] = limit;
      // The two iterators copy the first `limit` records, the newest ones; with 0 they give an
      // empty array.
      doc["records"] = Json(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(limit));
      auto r = run({"export", "--limit", std::to_string(limit), "--db-path", where.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Indent 2, non-ASCII left as it is, and `replace` so that invalid UTF-8 becomes U+FFFD; the
      // default handler would throw. The newline is what the command adds after the document.
      EXPECT_EQ(r.out, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n") << limit;
    }
  }
}

// A failed run must leave stdout empty, so that a program reading it cannot take half a document
// for an answer.
TEST_F(AnalyticsCommand, FailuresWriteNoDocument) {
  tmp.write("notdb/analytics.db", "this is plain text, not a database file at all\n");
  const fs::path notdb = base / "notdb/analytics.db";
  fs::create_directories(base / "adir");
  fs::create_directories(base / "link");
  make_db(base / "real/analytics.db");
  fs::create_symlink(base / "real/analytics.db", base / "link/analytics.db");
  // The target does not exist. Opening the link with creation allowed would make gone.db, which
  // the end of the test looks for.
  fs::create_symlink(base / "gone.db", base / "link/dangling.db");
  // A foreign table whose tool_name holds a blob.
  ASSERT_EQ(testkit::sql_exec(base / "blob.db", "CREATE TABLE analytics_tool_calls (id INTEGER PRIMARY KEY, tool_name,"
                                                " surface, configured_scope, response_bytes, estimated_tokens,"
                                                " duration_ms, success, outcome_class, capability_state_json);"
                                                "INSERT INTO analytics_tool_calls VALUES (1, X'00', 's', 'c', 1, 1, 1,"
                                                " 1, 'found', '[]')"),
            "");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // exact; empty: success, stdout checked by `out_has`
    std::string out_has;
  };
  const std::string nd = notdb.string();
  // The same blob is named at index 0 by the summary and at index 1 by the export, where the id
  // comes before it. The dangling link counts as a missing database, so it gives "disabled" and no
  // error.
  const Case cases[] = {
      {{"status", "--db-path", nd}, 1, "Error: applying analytics schema v1\n\nCaused by:\n    file is not a database\n", ""},
      {{"summary", "--db-path", nd}, 1, "Error: applying analytics schema v1\n\nCaused by:\n    file is not a database\n", ""},
      {{"export", "--db-path", nd}, 1, "Error: applying analytics schema v1\n\nCaused by:\n    file is not a database\n", ""},
      {{"status", "--db-path", (base / "adir").string()}, 1,
       fmt::format("Error: opening analytics db at {}\n\nCaused by:\n    unable to open database file\n",
                   (base / "adir").string()),
       ""},
      {{"summary", "--db-path", (base / "blob.db").string()}, 1,
       "Error: Invalid column type Blob at index: 0, name: tool_name\n", ""},
      {{"export", "--db-path", (base / "blob.db").string()}, 1,
       "Error: Invalid column type Blob at index: 1, name: tool_name\n", ""},
      // A link is followed: the database it names is read.
      {{"status", "--db-path", (base / "link/analytics.db").string()}, 0, "", "\"total_records\": 3\n"},
      {{"status", "--db-path", (base / "link/dangling.db").string()}, 0, "", "\"mode\": \"disabled\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.args.back() << ": " << r.err;
    // Also compared for the successful cases, where `err` is empty, so a stray warning would fail
    // them.
    EXPECT_EQ(r.err, c.err) << c.args.back();
    if (c.exit_code != 0) {
      EXPECT_EQ(r.out, "");
    }
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
  }
  // Three modes have tried to open this file by now; none may have written a database header over
  // the text.
  EXPECT_EQ(slurp(notdb), "this is plain text, not a database file at all\n");
  EXPECT_FALSE(fs::exists(base / "gone.db"));
  EXPECT_TRUE(fs::is_symlink(base / "link/dangling.db"));
}

// A device or a fifo named as the database is refused before SQLite opens
// it: SQLite wrote its schema into /dev/null (or a disk) and left a
// world-writable journal beside it.
TEST_F(AnalyticsCommand, ADeviceOrFifoIsNoDatabase) {
  const fs::path fifo = base / "fifo.db";
  // Nobody holds the other end of this fifo, so a plain open for reading would wait instead of
  // failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", base / "null.db");
  // The machine may already have such a file, and then its presence says nothing about this run.
  const bool null_journal_before = fs::exists("/dev/null-journal");
  // A device, a fifo and a link to a device. The link shows that the kind of the target counts,
  // while the error still names the path that was given.
  for (const fs::path& where : {fs::path("/dev/null"), fifo, base / "null.db"}) {
    for (const char* mode : {"status", "summary", "export"}) {
      SCOPED_TRACE(where.string() + " " + mode);
      auto r = run({mode, "--db-path", where.string()});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("Error: opening analytics db at {}\n\nCaused by:\n    it is not a regular file\n",
                                   where.string()));
    }
  }
  if (!null_journal_before) {
    EXPECT_FALSE(fs::exists("/dev/null-journal"));
  }
  // A journal would show that SQLite had begun to write before the refusal.
  EXPECT_FALSE(fs::exists(base / "fifo.db-journal"));
  EXPECT_FALSE(fs::exists(base / "null.db-journal"));
}

// A store a later release wrote (version row above 1, a column of its own):
// every read mode refuses it and leaves its bytes alone, so that release
// still finds its own version and rows; an older or unreadable row is
// still put right.
TEST_F(AnalyticsCommand, AStoreOfALaterVersionIsRefusedUntouched) {
  // `stored` is the version text put into the file; `refused` tells whether the read modes must
  // turn it away.
  struct Case {
    const char* stored;
    bool refused;
  };
  // 4294967295 is the largest unsigned 32-bit value and still counts as a later version.
  // 4294967296 no longer fits and is expected to behave like "one", a version that cannot be read.
  // "+9" is read as 9.
  const Case cases[] = {{"2", true}, {"+9", true}, {"4294967295", true}, {"1", false}, {"0", false},
                        {"one", false}, {"4294967296", false}};
  for (const Case& c : cases) {
    // A folder per value, so one case does not see a store that another has changed.
    const fs::path where = base / "later" / c.stored / "analytics.db";
    make_db(where);
    ASSERT_EQ(testkit::sql_exec(where, fmt::format("INSERT OR REPLACE INTO analytics_meta VALUES ('schema_version', "
                                                   "'{}'); ALTER TABLE analytics_tool_calls ADD COLUMN later TEXT;",
                                                   c.stored)),
              "");
    const std::string before = slurp(where);
    for (const char* mode : {"status", "summary", "export"}) {
      auto r = run({mode, "--db-path", where.string()});
      if (c.refused) {
        EXPECT_EQ(r.exit_code, 1) << mode << " " << c.stored;
        // The message prints the parsed number, so the expectation steps over a leading plus: "+9"
        // is stored and 9 is shown.
        EXPECT_EQ(r.err, fmt::format("Error: analytics db at {} has schema version {}, newer than version 1 that "
                                     "this build reads\n",
                                     where.string(), c.stored[0] == '+' ? c.stored + 1 : c.stored))
            << mode;
        EXPECT_EQ(r.out, "") << mode;
      } else {
        EXPECT_EQ(r.exit_code, 0) << mode << " " << c.stored << ": " << r.err;
      }
    }
    if (c.refused) {
      // Compared after all three modes, so a write by one of them would show here.
      EXPECT_EQ(slurp(where), before) << c.stored;
      EXPECT_EQ(testkit::sql_rows(where, "SELECT value FROM analytics_meta WHERE key = 'schema_version'"),
                std::vector<std::string>{c.stored});
    } else {
      // An accepted store ends with version 1, whatever older or unreadable text it held before.
      EXPECT_EQ(testkit::sql_rows(where, "SELECT value FROM analytics_meta WHERE key = 'schema_version'"),
                std::vector<std::string>{"1"});
    }
  }
}

// A cloned repository whose `.tessarin/analytics.db` (or the folder itself)
// is a committed link to another program's database: every mode is refused
// and the other database is left byte for byte; a reset never reaches it.
TEST_F(AnalyticsCommand, ALinkedDefaultStoreIsRefusedAndNothingIsWritten) {
  // Stands for the other program's database. It lies outside the project, alone in its folder, so
  // a stray file beside it is easy to notice.
  const fs::path victim = base / "victim" / "app.sqlite";
  fs::create_directories(victim.parent_path());
  ASSERT_EQ(testkit::sql_exec(victim, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"), "");
  const std::string before = slurp(victim);
  // `link` is where the link is placed and `linked` the path the error must name. The relative
  // target is resolved from .tessarin, so two steps up lead to the base folder.
  struct Case {
    const char* name;
    const char* link;    // below the project
    fs::path target;
    const char* linked;  // the link the error names, below the project
  } cases[] = {
      {"file", ".tessarin/analytics.db", victim, ".tessarin/analytics.db"},
      {"relative file", ".tessarin/analytics.db", "../../victim/app.sqlite", ".tessarin/analytics.db"},
      {"folder", ".tessarin", base / "victim", ".tessarin"},
      {"journal", ".tessarin/analytics.db-journal", base / "victim" / "journal", ".tessarin/analytics.db-journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points to, so clearing away the linked
    // folder leaves the other database alone.
    fs::remove_all(project / ".tessarin");
    // With the folder linked, the default store name must lead to a real database there, or the
    // command could pass by reporting a missing one.
    if (std::string(c.name) == "folder") fs::copy_file(victim, base / "victim" / "analytics.db");
    // Here the store is a regular file and just its journal name is a link, so checking the store
    // alone would not be enough.
    if (std::string(c.name) == "journal") make_db(db);
    fs::create_directories((project / c.link).parent_path());
    fs::create_symlink(c.target, project / c.link);
    for (const char* mode : {"status", "summary", "export"}) {
      auto r = run({mode});
      EXPECT_EQ(r.exit_code, 1) << mode;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("Error: refusing analytics db at {}: {} is a symbolic link\n", db.string(),
                                   (project / c.linked).string()))
          << mode;
    }
    auto reset = run({"reset"});
    // Through a linked folder a reset would delete a file in the other program's folder, so it
    // must fail. The copy is removed by the test afterwards, because the listing below expects
    // app.sqlite alone.
    if (std::string(c.name) == "folder") {
      EXPECT_EQ(reset.exit_code, 1);
      EXPECT_TRUE(fs::exists(base / "victim" / "analytics.db"));
      fs::remove(base / "victim" / "analytics.db");
    }
    EXPECT_EQ(slurp(victim), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim.parent_path())) names.push_back(e.path().filename().string());
    // Shows that no side file appeared and that the target of the journal link was not created.
    EXPECT_EQ(names, std::vector<std::string>{"app.sqlite"});
  }
  // A named path is a file name, never an SQLite URI.
  fs::remove_all(project / ".tessarin");
  // Read as a URI, this name would mean x.db; the last check makes sure that no such file was
  // made.
  make_db(project / "file:x.db");
  auto named = run({"status", "--db-path", "file:x.db"}, project);
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_NE(named.out.find("\"total_records\": 3\n"), std::string::npos) << named.out;
  EXPECT_FALSE(fs::exists(project / "x.db"));
}

// A process can run in a folder that has been deleted, and then it cannot learn its path. Without
// --db-path the command needs that path and has to say so.
TEST_F(AnalyticsCommand, UnreadableWorkingFolder) {
  fs::create_directories(base / "vanish");
  // Only the environment and the working folder of these options are kept; the arguments are
  // replaced by the shell's. exec keeps the process, so the binary inherits the deleted folder.
  auto opts = options({}, base);
  // The shell leaves its working folder deleted, then becomes the binary.
  opts.args = {"-c", fmt::format("cd '{}' && rmdir '{}' && exec '{}' analytics status", (base / "vanish").string(),
                                 (base / "vanish").string(), testkit::tessarin_binary().string())};
  auto r = testkit::run_process("/bin/sh", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // Just the start is compared, since the cause that follows is not fixed by this test.
  EXPECT_NE(r.err.find("Error: resolving current directory for analytics path\n\nCaused by:\n    "), std::string::npos)
      << r.err;
}

// A reset deletes files, so it accepts one exact file name and its three side names. The parts of
// this test share one project folder, and each builds on what the part before left there.
TEST_F(AnalyticsCommand, ResetDeletesOnlyTheDatabaseFiles) {
  const std::string p = db.string();
  // Refused names: nothing is touched, whether the file exists or not.
  fs::create_directories(db.parent_path());
  tmp.write("proj/.tessarin/data.db", "keep");
  tmp.write("proj/.tessarin/Analytics.db", "keep");
  // Near misses: another name, another letter case, a trailing slash, "..", a longer suffix and an
  // empty path. Several name nothing on disk, so the refusal must come from the name alone.
  const std::string refusals[] = {
      (project / ".tessarin/data.db").string(), (project / ".tessarin/Analytics.db").string(), "x/data.db", "",
      (project / ".tessarin/analytics.db/").string(), (project / ".tessarin/..").string(), "analytics.db.bak",
  };
  for (const auto& path : refusals) {
    auto r = run({"reset", "--db-path", path});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: analytics reset refuses to delete non-analytics file {}\n", path));
  }
  EXPECT_EQ(slurp(project / ".tessarin/data.db"), "keep");
  EXPECT_EQ(slurp(project / ".tessarin/Analytics.db"), "keep");

  // All four present, from the default path in a subfolder.
  make_db(db);
  // The side files hold plain text, so they must be removed by name, without being read as SQLite
  // files.
  for (const char* side : {"-wal", "-shm", "-journal"}) tmp.write(std::string("proj/.tessarin/analytics.db") + side, "s");
  auto all = run({"reset"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, fmt::format("{{\n  \"mode\": \"reset\",\n  \"db_path\": \"{0}\",\n  \"removed\": [\n"
                                 "    \"{0}\",\n    \"{0}-wal\",\n    \"{0}-shm\",\n    \"{0}-journal\"\n  ],\n"
                                 "  \"missing\": []\n}}\n",
                                 p));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(db.parent_path())) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Analytics.db", "data.db"}));
  auto after = run({"status"});
  EXPECT_NE(after.out.find("\"mode\": \"disabled\""), std::string::npos) << after.out;

  // A link named analytics.db goes, the file it names stays.
  make_db(base / "target.db");
  fs::create_symlink(base / "target.db", db);
  auto link = run({"reset"});
  EXPECT_EQ(link.exit_code, 0) << link.err;
  // is_symlink looks at the link itself; exists would follow it and could not tell a removed link
  // from a dangling one.
  EXPECT_FALSE(fs::is_symlink(db));
  EXPECT_EQ(testkit::sql_rows(base / "target.db", "SELECT COUNT(*) FROM analytics_tool_calls"),
            std::vector<std::string>{"3"});

  // The -wal name taken by a folder: the database goes, then the refusal; a
  // second run deletes nothing more and fails the same way.
  make_db(db);
  tmp.write("proj/.tessarin/analytics.db-shm", "s");
  // The inner folder makes it visible if the refused directory were emptied.
  fs::create_directories(base / "proj/.tessarin/analytics.db-wal/inner");
  for (int round = 0; round < 2; ++round) {
    auto r = run({"reset"});
    EXPECT_EQ(r.exit_code, 1) << round;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: analytics reset refuses to remove directory {}-wal\n", p));
    EXPECT_FALSE(fs::exists(db));
    EXPECT_TRUE(fs::is_directory(base / "proj/.tessarin/analytics.db-wal/inner"));
    // The -shm name comes after -wal in the order of removal, so it is not reached in either
    // round.
    EXPECT_TRUE(fs::exists(base / "proj/.tessarin/analytics.db-shm"));
  }

  // A side file that cannot be deleted: the folder is read-only to us (root
  // may delete anyway, then the run succeeds).
  fs::remove_all(base / "proj/.tessarin/analytics.db-wal");
  const fs::path locked_dir = base / "ro";
  // Deleting a file needs write permission on its folder, not on the file. The run therefore
  // happens while the folder is read-only, and the mode is restored before the checks so that the
  // folder can be cleaned up.
  make_db(locked_dir / "analytics.db");
  ::chmod(locked_dir.c_str(), 0555);
  auto ro = run({"reset", "--db-path", (locked_dir / "analytics.db").string()});
  ::chmod(locked_dir.c_str(), 0755);
  // Root is not bound by permission bits, so the same run succeeds there and the test expects that
  // instead.
  if (::geteuid() != 0) {
    EXPECT_EQ(ro.exit_code, 1);
    EXPECT_EQ(ro.out, "");
    EXPECT_EQ(ro.err, fmt::format("Error: removing analytics storage {}\n\nCaused by:\n    Permission denied\n",
                                  (locked_dir / "analytics.db").string()));
  } else {
    EXPECT_EQ(ro.exit_code, 0) << ro.err;
  }
}

TEST_F(AnalyticsCommand, ALockHeldPastTheBusyTimeout) {
  make_db(db);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // An exclusive transaction in rollback-journal mode shuts out readers too, so even a status has
  // to wait for it.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"status"});
  const auto waited = std::chrono::steady_clock::now() - start;
  // Released before the checks, so the lock is gone whatever they find.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
  // The lower bound shows that the command waited for the lock instead of giving up at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

// Kills the command at different moments and then checks that the file is either gone, after a
// reset, or complete.
TEST_F(AnalyticsCommand, KilledMidRunLeavesASoundDatabase) {
  // A million rows, written through the C API in one transaction.
  fs::create_directories(db.parent_path());
  // The recursive query counts i from 1 to 1000000. `i % 37` spreads the rows over 37 tool names,
  // so a summary has real grouping to do and is more likely to be still running when the signal
  // comes.
  ASSERT_EQ(testkit::sql_exec(db, std::string(testkit::kForeignSchemaV1) +
                                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
                                      " INSERT INTO analytics_tool_calls (tool_name, surface, configured_scope,"
                                      " response_bytes, estimated_tokens, duration_ms, success, outcome_class,"
                                      " capability_state_json) SELECT 'tool' || (i % 37), 'mcp', 'project', i, i / 4,"
                                      " i % 100, i % 2, 'found', '[]' FROM n;"),
            "");
  struct Kill {
    const char* mode;
    int delay_ms;
  };
  // The reset comes last because it may delete the database that the summary rounds need.
  for (const Kill& k : {Kill{"summary", 100}, Kill{"summary", 500}, Kill{"reset", 100}}) {
    auto opts = options({k.mode}, {});
    testkit::Spawned child = testkit::spawn_process(testkit::tessarin_binary(), opts);
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(k.delay_ms));
    ::kill(child.pid, SIGKILL);
    // Waiting until the child is gone comes before opening the file, so that its locks are
    // released and it cannot still be writing.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    for (int fd : {child.in_fd, child.out_fd, child.err_fd}) ::close(fd);
    // If the kill came before the reset deleted the file, the file must still hold all its rows; a
    // half-emptied one would fail here.
    if (fs::exists(db)) {
      EXPECT_EQ(testkit::sql_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << k.mode;
      EXPECT_EQ(testkit::sql_rows(db, "SELECT COUNT(*) FROM analytics_tool_calls"),
                std::vector<std::string>{"1000000"});
    }
  }
}

}  // namespace
}  // namespace tessarin
