// End to end: index_folder through the built binary with the official MCP
// TypeScript client, between two repositories made with the git CLI.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

class IndexFolderSdk : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so a machine without the SDK client or git
  // reports a skip and not a failure.
  void SetUp() override {
    if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
    node_ = testkit::find_on_path("node");
    git_ = testkit::find_on_path("git");
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    fs::create_directories(tmp_.path() / "git-home");
  }
  // Runs one git command in the given repository. A failing command is recorded with its stderr
  // but does not stop the caller, so later steps still run.
  void git(const fs::path& repo, std::vector<std::string> args) {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = repo;
    // HOME and XDG_CONFIG_HOME point into the temporary folder and the system file is switched
    // off, so no setting of the machine changes the commits. With no configuration left, the
    // author and committer must come from the environment or git commit would refuse.
    opts.env = {{"HOME", (tmp_.path() / "git-home").string()},
                {"XDG_CONFIG_HOME", (tmp_.path() / "git-home" / ".config").string()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_AUTHOR_NAME", "t"},
                {"GIT_AUTHOR_EMAIL", "t@example.com"},
                {"GIT_COMMITTER_NAME", "t"},
                {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    const auto r = testkit::run_process(git_, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // A repository with one commit per entry of `commits` (path to content).
  fs::path repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& commits) {
    // Only the temporary folder is canonicalised, because the repository folder does not exist yet
    // and fs::canonical fails on a missing path.
    const fs::path root = fs::canonical(tmp_.path()) / name;
    fs::create_directories(root);
    // Naming the branch keeps it independent of the default of the installed git.
    git(root, {"init", "-q", "-b", "main"});
    for (std::size_t i = 0; i < commits.size(); ++i) {
      tmp_.write(name + "/" + commits[i].first, commits[i].second);
      git(root, {"add", "-A"});
      git(root, {"commit", "-q", "-m", fmt::format("commit {}", i)});
    }
    return root;
  }
  fs::path node_, git_;
  testkit::TempDir tmp_;
};

TEST_F(IndexFolderSdk, SwitchesTheSessionToAnotherRepository) {
  const fs::path a = repo("A", {{"a1.py", "def alpha_one():\n    return 1\n"}});
  const fs::path b = repo("B", {{"b1.py", "def beta_one():\n    return 1\n"},
                                {"b2.rs", "pub fn beta_two() -> u32 {\n    2\n}\n"},
                                {"b3.go", "package b\n\nfunc BetaThree() int { return 3 }\n"}});
  // Enough files that its build is seen loading.
  const int big_files = 3000;
  // Spreads the files over 30 folders of 100 each: file 31 becomes big/d1/big_31.py.
  for (int i = 0; i < big_files; ++i)
    tmp_.write(fmt::format("big/d{}/big_{}.py", i % 30, i), fmt::format("def big_{}():\n    return {}\n", i, i));

  testkit::ProcessOptions opts;
  // The script takes these by position: the binary, both repositories, the big folder, then two
  // counts. B has three files, one per commit, and the last count is big_files, so a change to
  // either folder needs its number changed too.
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "admin" / "index_folder_sdk.mjs").string(),
               testkit::tessarin_binary().string(),
               a.string(),
               b.string(),
               (fs::canonical(tmp_.path()) / "big").string(),
               "3",
               std::to_string(big_files)};
  opts.cwd = testkit::source_dir();  // where node finds the SDK
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_NO_DAEMON", "1"}, {"TESSARIN_HOME", (tmp_.path() / "home").string()}};
  // Cleared so that values set in the developer's shell do not reach the server under test.
  opts.unset_env = {"TESSARIN_DEBUG_RANKING", "TESSARIN_FRECENCY",     "TESSARIN_AUTO_INDEX", "TESSARIN_COUPLING",
                    "TESSARIN_WORKTREE_AWARE", "TESSARIN_SIDECAR_BIND", "TESSARIN_INDEX_FOLDER_RESET",
                    "TESSARIN_MAX_INDEX_FILES", "TESSARIN_CHECKPOINT_INTERVAL_SECS"};
  // Four minutes for the whole conversation, including the build of the big folder.
  opts.timeout_ms = 240000;
  const auto r = testkit::run_process(node_, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output must be exactly this one line; stderr is shown to explain a mismatch.
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
