// A new user's session on a scripted repository through the official MCP
// client: history statistics, co-change ranking and the file watcher on the
// built executable (the steps are in live_project_e2e.mjs).
#include <gtest/gtest.h>

#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

TEST(LiveProjectE2e, HistoryCoChangeAndWatcherThroughTheOfficialClient) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  if (testkit::find_on_path("sqlite3").empty() || testkit::find_on_path("git").empty())
    GTEST_SKIP() << "git and sqlite3 are needed";
  testkit::TempDir home;
  testkit::TempDir project;
  auto r = testkit::run_sdk_script("tests/main/live_project_e2e.mjs",
                                   {testkit::tessarin_binary().string(), project.path().string(),
                                    home.path().string()},
                                   240000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
