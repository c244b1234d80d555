// End to end: search_text and search_files through the built binary with
// the official MCP TypeScript client, on this checkout and, for the rg
// oracle and the untracked hint, on a repository copied from its sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// Runs a node script that talks to the built binary and passes when the script exits with 0 and
// prints exactly ok. SearchSdk skips its tests when the client is unavailable and otherwise looks
// node up on PATH; run_script then starts the script with the binary, a project root and a mode.
// The checkout mode uses this source tree, while the oracle mode needs rg and a freshly committed
// copy of the sources with three added edge files.
fs::path find_on_path(const std::string& exe) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = fs::path(dir) / exe;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

testkit::ProcessResult run_script(const fs::path& node, const fs::path& root, const char* mode) {
  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "search" / "search_sdk.mjs").string(),
               testkit::tessarin_binary().string(), root.string(), mode};
  opts.cwd = testkit::source_dir();  // where node finds the SDK
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_NO_DAEMON", "1"}};
  // Values from the caller's environment must not reach the run, or the result would depend on who
  // starts it.
  opts.unset_env = {"TESSARIN_DEBUG_RANKING", "TESSARIN_FRECENCY", "TESSARIN_AUTO_INDEX"};
  opts.timeout_ms = 240000;
  return testkit::run_process(node, opts);
}

class SearchSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test starts a script without
    // the client.
    if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
    node_ = find_on_path("node");
  }
  fs::path node_;
};

TEST_F(SearchSdk, AnswersOnThisCheckout) {
  auto r = run_script(node_, testkit::source_dir(), "checkout");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST_F(SearchSdk, MatchesRipgrepOnACopiedRepository) {
  if (find_on_path("rg").empty()) GTEST_SKIP() << "rg is not installed";
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path() / "repo");
  const fs::path dest = repo.dir();
  tmp.write("repo/.git/info/exclude", ".git-test-home/\n");
  // Source files only, so every file rg reads is one the index admits.
  for (const char* top : {"src", "tests"}) {
    for (const auto& e : fs::recursive_directory_iterator(testkit::source_dir() / top)) {
      // is_regular_file follows links, so a link to a file needs its own check.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      auto ext = e.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      auto rel = fs::relative(e.path(), testkit::source_dir());
      // Tests the path relative to the checkout, so a parent folder's name cannot exclude
      // everything. It matches anywhere in that path: search_fixture.h is copied, a fixtures/
      // folder is not.
      if (rel.string().find("fixtures") != std::string::npos) continue;
      fs::create_directories((dest / rel).parent_path());
      fs::copy_file(e.path(), dest / rel);
    }
  }
  tmp.write("repo/edge/crlf.rs", "fn a() {}\r\n// edge_marker one\r\nfn b() {}\r\n");
  tmp.write("repo/edge/no_newline.py", "def f():\n    return 'edge_marker'");
  // The marker starts after 20004 characters of a 25016-character line, far from both ends.
  tmp.write("repo/edge/long_line.rs", "// " + std::string(20000, 'x') + " edge_marker " + std::string(5000, 'y') + "\n");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "copy"});
  auto r = run_script(node_, dest, "oracle");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
