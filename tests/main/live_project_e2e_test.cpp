// A new user's session on a scripted repository through the official MCP
// client: history statistics, co-change ranking and the file watcher on the
// built executable (the steps are in live_project_e2e.mjs).
#include <gtest/gtest.h>

#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

TEST(LiveProjectE2e, HistoryCoChangeAndWatcherThroughTheOfficialClient) {
  const fs::path node = testkit::find_on_path("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (testkit::find_on_path("sqlite3").empty() || testkit::find_on_path("git").empty())
    GTEST_SKIP() << "git and sqlite3 are needed";
  if (!fs::exists(testkit::source_dir() / "node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "run scripts/setup to fetch the MCP SDK";
  testkit::TempDir home;
  testkit::TempDir project;
  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests/main/live_project_e2e.mjs").string(),
               testkit::tessarin_binary().string(), project.path().string(), home.path().string()};
  opts.cwd = testkit::source_dir();  // node resolves the SDK from the checkout
  opts.timeout_ms = 240000;
  auto r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
