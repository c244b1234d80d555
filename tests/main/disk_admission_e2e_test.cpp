// What a running server takes into its index from the disk, through the
// official MCP client on the built executable (the steps are in
// disk_admission_e2e.mjs).
#include <gtest/gtest.h>

#include "support/support.h"

using namespace tessarin;

TEST(DiskAdmissionE2e, LinksExcludedPathsLargeFilesAndRuleEditsFollowTheColdBuild) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir home;
  testkit::TempDir project;
  testkit::TempDir outside;
  auto r = testkit::run_sdk_script(
      "tests/main/disk_admission_e2e.mjs",
      {testkit::tessarin_binary().string(), project.path().string(), home.path().string(), outside.path().string()},
      120000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
