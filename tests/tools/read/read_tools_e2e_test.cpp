// End to end: the official MCP TypeScript client drives the built server's
// read tools in a test-made git repository and in this checkout.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

TEST(ReadToolsSdk, FixtureRepositoryAndThisCheckout) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  write_read_fixture(tmp, "repo/");
  tmp.write("outside/secret.rs", "fn secret() {}\n");
  fs::create_symlink(tmp.path() / "outside/secret.rs", repo / "src/link_out.rs");
  fs::create_symlink(tmp.path() / "outside", repo / "linkdir");
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "fixture"});

  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/read/read_tools_e2e.mjs",
      {testkit::tessarin_binary().string(), repo.string(), testkit::source_dir().string(), home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools::read_tools
