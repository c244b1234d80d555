// A search_text miss through the official MCP client on the built binary:
// the tree is walked for the untracked-file hint once, and changes from
// outside are followed without walking it again (untracked_walks_sdk.mjs).
#include <gtest/gtest.h>

#include "support/support.h"

namespace tessarin {
namespace {

TEST(UntrackedWalksE2e, AMissAfterAnOutsideChangeWalksNothing) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  if (testkit::find_on_path("git").empty()) GTEST_SKIP() << "git is needed";
  testkit::TempDir home;
  testkit::TempDir project;
  auto r = testkit::run_sdk_script("tests/tools/search/untracked_walks_sdk.mjs",
                                   {testkit::tessarin_binary().string(), project.path().string(),
                                    home.path().string()},
                                   120000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
