// A restart after the tree changed while no server ran, through the
// official MCP client on the built executable (the steps are in
// restore_after_change_e2e.mjs): a fresh cold-built server is the oracle.
#include <gtest/gtest.h>

#include "support/support.h"

using namespace tessarin;

TEST(RestoreAfterChangeE2e, LargeAndSmallChangesEndAsAColdBuildOfTheTree) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  if (testkit::find_on_path("rg").empty()) GTEST_SKIP() << "rg is not on PATH";
  testkit::TempDir home;
  testkit::TempDir project;
  auto r = testkit::run_sdk_script("tests/main/restore_after_change_e2e.mjs",
                                   {testkit::tessarin_binary().string(), project.path().string(),
                                    home.path().string(), (testkit::source_dir() / "src").string()},
                                   240000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
