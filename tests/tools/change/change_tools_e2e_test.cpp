// End to end: the official MCP TypeScript client drives the built server's
// change tools on a repository a new user would have.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

TEST(ChangeToolsSdk, NewUsersRepository) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  git.commit_files({{".gitignore", ".tessarin/\n"}, {"src/lib.rs", "pub fn alpha() -> i32 { 1 }\n"}}, "start",
                   1700000000);
  git.git({"checkout", "-q", "-b", "feat"});
  git.commit_files({{"src/lib.rs", "pub fn alpha() -> i32 { 2 }\npub fn beta() {}\n"}}, "feature", 1700000100);
  git.git({"checkout", "-q", "main"});

  const testkit::ProcessResult r =
      testkit::run_sdk_script("tests/tools/change/change_tools_e2e.mjs",
                              {testkit::tessarin_binary().string(), repo.string(), home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools
