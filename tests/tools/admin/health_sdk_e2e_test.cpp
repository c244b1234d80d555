// End to end: health and health_compact through the built binary with the
// official MCP TypeScript client, on a repository made with the git CLI.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "common/text.h"
#include "hash/sha256.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

class HealthSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
    node_ = testkit::find_on_path("node");
    git_ = testkit::find_on_path("git");
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
  }
  std::string git(const fs::path& repo, std::vector<std::string> args) {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = repo;
    // git's configuration comes from a folder outside the repository alone.
    opts.env = {{"HOME", (tmp_.path() / "git-home").string()},
                {"XDG_CONFIG_HOME", (tmp_.path() / "git-home" / ".config").string()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_AUTHOR_NAME", "t"},
                {"GIT_AUTHOR_EMAIL", "t@example.com"},
                {"GIT_COMMITTER_NAME", "t"},
                {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    const auto r = testkit::run_process(git_, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  fs::path node_, git_;
  testkit::TempDir tmp_;
};

TEST_F(HealthSdk, ReportsTheServingProcess) {
  fs::create_directories(tmp_.path() / "git-home");
  const fs::path root = fs::canonical(tmp_.path()) / "repo";
  fs::create_directories(root);
  git(root, {"init", "-q", "-b", "main"});
  // Thirty files in four languages over three commits; one Python file does not parse.
  for (int commit = 0; commit < 3; ++commit) {
    for (int i = 0; i < 10; ++i) {
      const int k = commit * 10 + i;
      switch (k % 4) {
        case 0: tmp_.write(fmt::format("repo/core/m{}.rs", k), fmt::format("pub fn f{}() -> u32 {{ {} }}\n", k, k)); break;
        case 1: tmp_.write(fmt::format("repo/py/m{}.py", k), fmt::format("def f{}():\n    return {}\n", k, k)); break;
        case 2: tmp_.write(fmt::format("repo/web/m{}.js", k), fmt::format("export function f{}() {{ return {}; }}\n", k, k)); break;
        default: tmp_.write(fmt::format("repo/svc/m{}.go", k), fmt::format("package svc\n\nfunc F{}() int {{ return {} }}\n", k, k));
      }
    }
    if (commit == 1) tmp_.write("repo/py/broken.py", "def broken(:\n    return 1\n");
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", fmt::format("commit {}", commit)});
  }
  const std::string listed = git(root, {"ls-files"});
  const long files = std::count(listed.begin(), listed.end(), '\n');
  ASSERT_EQ(files, 31);
  // The daemon's id of the root: its exact bytes (names are case-sensitive here).
  const std::string project_id = "project-" + hash::sha256_hex(root.string());

  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "admin" / "health_sdk.mjs").string(),
               testkit::tessarin_binary().string(),
               root.string(),
               std::to_string(files),
               project_id,
               "py/broken.py",
               "core/m0.rs"};
  opts.cwd = testkit::source_dir();  // where node finds the SDK
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_NO_DAEMON", "1"}, {"TESSARIN_HOME", (tmp_.path() / "home").string()}};
  opts.unset_env = {"TESSARIN_DEBUG_RANKING", "TESSARIN_FRECENCY", "TESSARIN_AUTO_INDEX", "TESSARIN_COUPLING",
                    "TESSARIN_WORKTREE_AWARE", "TESSARIN_SIDECAR_BIND"};
  opts.timeout_ms = 240000;
  const auto r = testkit::run_process(node_, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
