// End to end: the official MCP TypeScript client drives the built server's
// context tools and resource reads in a test-made git repository and in
// this checkout.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

// Builds a small git repository with sources, a large file and a link that leads outside, then
// hands it with the server binary, this checkout and an empty home to a script that does the
// checking. Without the client or sqlite3 the test is skipped.
TEST(ContextSdk, FixtureRepositoryAndThisCheckout) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  if (testkit::find_on_path("sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not installed";
  testkit::TempDir tmp, home;
  // The temporary directory is resolved first and repo is appended afterwards, because canonical
  // fails on a path that does not exist yet.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  tmp.write("repo/src/lib.rs",
            "pub struct Config {\n    pub path: String,\n}\n\npub enum Mode {\n    Fast,\n}\n\n"
            "pub fn load_config(path: &str) -> Config {\n    Config { path: path.to_string() }\n}\n");
  tmp.write("repo/src/dup.py", kDupPy);
  tmp.write("repo/src/other.py", "def run():\n    return 2\n");
  tmp.write("repo/src/a.rs", "pub fn alpha() {}\n");
  std::string big = "pub fn lib() {}\n\nmod tests {\n";
  for (int i = 0; i < 101; ++i) big += "    fn case_" + std::to_string(i) + "() {}\n";
  tmp.write("repo/src/big.rs", big + "}\n");
  tmp.write("outside/secret.rs", "pub fn secret() {}\n");
  // The link must exist before git add, so that it is part of the commit. Its target lies beside
  // the repository.
  fs::create_symlink(tmp.path() / "outside/secret.rs", repo / "src/link_out.rs");
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "fixture"});

  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/read/context_e2e.mjs",
      {testkit::tessarin_binary().string(), repo.string(), testkit::source_dir().string(), home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Success is exit code 0 and exactly one ok line; the script's error output is shown when either
  // differs.
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools::read_tools
