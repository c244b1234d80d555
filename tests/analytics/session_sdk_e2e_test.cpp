// End to end: a client session using every instrumented tool records
// nothing, in a project without a usage database and in one that has rows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "sqlite_fixture.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// A scripted node client runs against the built binary on two temporary git repositories, first
// with no usage database and then with seeded ones. The fixture prepares the repositories and a
// private home, and the test compares file listings, raw bytes and status output around each
// session. Files are read in binary mode so that the comparison is exact.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matching on the prefix also catches SQLite's companion files, such as analytics.db-wal and
// analytics.db-journal.
std::vector<fs::path> usage_files(const fs::path& under) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(under)) {
    if (e.path().filename().string().rfind("analytics.db", 0) == 0) found.push_back(e.path());
  }
  return found;
}

class AnalyticsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
    node_ = testkit::find_on_path("node");
    git_ = testkit::find_on_path("git");
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    // Symbolic links in the temporary path are resolved here, since the status output is later
    // compared with paths built from this base.
    base_ = fs::canonical(tmp_.path());
    for (const char* name : {"a", "b"}) {
      const fs::path repo = base_ / name;
      fs::create_directories(repo / "src/deep");
      tmp_.write(std::string(name) + "/src/lib.rs", "pub fn alpha() -> u32 { beta() }\n\npub fn beta() -> u32 { 2 }\n");
      git(repo, {"init", "-q", "-b", "main"});
    }
  }
  // The private HOME and the disabled system config keep the machine's git settings out. ASSERT_EQ
  // needs a void function and returns only from this helper.
  void git(const fs::path& repo, std::vector<std::string> args) {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = repo;
    opts.env = {{"HOME", (base_ / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    const auto r = testkit::run_process(git_, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The script takes its arguments by position: binary, first repository, home, second repository.
  // The exact output is checked as well as the exit code.
  void session() {
    testkit::ProcessOptions opts;
    opts.args = {(testkit::source_dir() / "tests/analytics/session_sdk.mjs").string(), testkit::tessarin_binary().string(),
                 (base_ / "a").string(), (base_ / "home").string(), (base_ / "b").string()};
    opts.cwd = testkit::source_dir();  // where node finds the SDK
    // Removed so that settings in the developer's shell cannot change the session.
    opts.unset_env = {"TESSARIN_AUTO_INDEX", "TESSARIN_SIDECAR_BIND"};
    opts.timeout_ms = 240000;
    const auto r = testkit::run_process(node_, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
  }
  testkit::ProcessResult status_in(const fs::path& cwd) {
    testkit::ProcessOptions opts;
    opts.args = {"analytics", "status"};
    opts.cwd = cwd;
    opts.env = {{"HOME", (base_ / "home").string()}, {"TESSARIN_HOME", (base_ / "home").string()}};
    return testkit::run_process(testkit::tessarin_binary(), opts);
  }
  fs::path node_, git_, base_;
  testkit::TempDir tmp_;
};

TEST_F(AnalyticsSession, ToolCallsWriteNoUsageRows) {
  session();
  // The scan covers the home directory as well as both repositories.
  EXPECT_EQ(usage_files(base_), std::vector<fs::path>{});
  // Started two levels below the repository root, yet the reported path must be the one at the
  // root.
  auto st = status_in(base_ / "a/src/deep");
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.out.find("\"mode\": \"disabled\""), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"db_path\": \"" + (base_ / "a/.tessarin/analytics.db").string() + "\""), std::string::npos);

  // With another program's database in both projects, the rows stay as they were.
  std::map<fs::path, std::string> before;
  for (const char* name : {"a", "b"}) {
    const fs::path db = base_ / name / ".tessarin/analytics.db";
    fs::create_directories(db.parent_path());
    ASSERT_EQ(testkit::sql_exec(db, std::string(testkit::kForeignSchemaV1) + testkit::row_sql("get_symbol", "found", 1) +
                                        testkit::row_sql("search_text", "empty_result", 1)),
              "");
    // Taken after sql_exec has closed its connection, so the snapshot holds both rows.
    before[db] = slurp(db);
  }
  // Rewritten from the source, since the first session edited it.
  tmp_.write("a/src/lib.rs", "pub fn alpha() -> u32 { beta() }\n\npub fn beta() -> u32 { 2 }\n");
  session();
  for (const auto& [db, bytes] : before) {
    // Equal bytes also rule out changed rows, which a count of 2 would miss. The bytes are
    // compared before the query opens the file.
    EXPECT_EQ(slurp(db), bytes) << db;
    EXPECT_EQ(testkit::sql_rows(db, "SELECT COUNT(*) FROM analytics_tool_calls"), std::vector<std::string>{"2"});
  }
  // The same command that reported disabled now reports enabled, because the project has a
  // database.
  auto enabled = status_in(base_ / "a/src");
  EXPECT_NE(enabled.out.find("\"mode\": \"enabled\""), std::string::npos) << enabled.out;
  // The newline ends the number, so a total such as 20 would not match.
  EXPECT_NE(enabled.out.find("\"total_records\": 2\n"), std::string::npos) << enabled.out;
}

}  // namespace
}  // namespace tessarin
