// End to end: keyed retries, tee copies and project-config trust as a new
// user meets them, through the official MCP client and the command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

TEST(EditSafetySdk, NewUsersRepository) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  git.commit_files({{"src/lib.rs",
                     "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 "
                     "{\n    a - b\n}\n"},
                    {"src/cfg.rs", "pub fn parse_config() {}\n\npub fn load() {}\n"},
                    {"config.yaml", "name: demo\n"}},
                   "start", 1700000000);
  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/edit/edit_safety_sdk.mjs",
      {testkit::tessarin_binary().string(), repo.string(), fs::canonical(home.path()).string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools
