// End to end: the official MCP TypeScript client drives the built server's
// read tools in a test-made git repository and in this checkout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "protocol/read_tools/read_fixture.h"

namespace tessarin::protocol::read_tools {
namespace {

namespace fs = std::filesystem;

// Looks for an executable node on PATH, commits a fixture repository that includes two symlinks
// leading out of it, and runs a node script against the server binary. The script gets the binary,
// the repository, the source checkout and a temporary home directory as arguments, and must exit
// with 0 and print exactly "ok". If node or the SDK package is absent, the test is skipped.
fs::path node_binary() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

TEST(ReadToolsSdk, FixtureRepositoryAndThisCheckout) {
  const fs::path node = node_binary();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(testkit::source_dir() / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "run scripts/setup to fetch the MCP SDK";
  }
  testkit::TempDir tmp, home;
  // Symlinks in the temporary path are resolved first, so the script is given the repository's
  // real path.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  write_read_fixture(tmp, "repo/");
  tmp.write("outside/secret.rs", "fn secret() {}\n");
  // Both links, one to a file and one to a directory, are made before `git add`, so they are part
  // of the commit.
  fs::create_symlink(tmp.path() / "outside/secret.rs", repo / "src/link_out.rs");
  fs::create_symlink(tmp.path() / "outside", repo / "linkdir");
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "fixture"});

  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests/protocol/read_tools/read_tools_e2e.mjs").string(),
               testkit::tessarin_binary().string(), repo.string(), testkit::source_dir().string(), home.path().string()};
  opts.cwd = testkit::source_dir();  // node resolves the SDK from the checkout
  opts.timeout_ms = 280000;
  const testkit::ProcessResult r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::protocol::read_tools
