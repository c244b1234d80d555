// End to end: the official MCP client drives the built server over a
// test-made repository with a long generated history, one part per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// Together with kRunnerRs this gives block_in_place three call sites in two files: one in
// parse_config here and two on neighbouring lines of run.
constexpr const char* kPoolRs =
    "pub struct JoinHandle {\n    id: u32,\n}\n\npub struct Semaphore {\n    permits: u32,\n}\n\n"
    "pub fn block_in_place(n: u32) -> u32 {\n    n + 1\n}\n\npub fn parse_config() -> u32 {\n"
    "    block_in_place(1)\n}\n";
constexpr const char* kRunnerRs =
    "use crate::pool::{block_in_place, parse_config, JoinHandle, Semaphore};\n\npub fn run(s: Semaphore) -> JoinHandle "
    "{\n"
    "    let x = block_in_place(2);\n    let y = block_in_place(3);\n    JoinHandle { id: x + y }\n}\n\n"
    "pub fn start() -> u32 {\n    parse_config()\n}\n";
// helper has two callers, serve and other. Router is also the name of a struct in src/route.rs, so
// that name has a definition in two languages.
constexpr const char* kRouterPy =
    "class Router:\n    pass\n\n\ndef helper():\n    return 1\n\n\ndef serve():\n    return helper()\n\n\n"
    "def other():\n    x = helper()\n    return x\n";
constexpr const char* kWatcherPy =
    "class Watcher:\n    \"\"\"Watches the tree for events.\"\"\"\n\n    def watch(self):\n        return 'watcher "
    "events'\n";

// Builds a fresh repository for one part and leaves the checks to the script, which gets the
// part's name as its last argument. The skip only returns from this function, which is enough
// because each test body consists of this single call.
void run_part(const std::string& part) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp, home;
  // The temporary folder may be reached through a symlink; resolving it first gives the server and
  // the script a root without one. The "repo/..." writes below land in the same folder.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  // A long history of generated code files, then the fixture on top.
  std::vector<testkit::ImportCommit> history;
  // 130 commits go round 40 file names, so mod_0 to mod_9 come up four times (mod_0 at i = 0, 40,
  // 80 and 120) and the others three times. The commit times are 60 seconds apart.
  for (int i = 0; i < 130; ++i) {
    history.push_back({{"gen/mod_" + std::to_string(i % 40) + ".rs"}, 1700000000 + i * 60, "gen " + std::to_string(i)});
  }
  git.import_commits(history);
  tmp.write("repo/src/pool.rs", kPoolRs);
  tmp.write("repo/src/runner.rs", kRunnerRs);
  tmp.write("repo/src/router.py", kRouterPy);
  tmp.write("repo/src/watcher.py", kWatcherPy);
  tmp.write("repo/src/route.rs", "pub struct Router;\n");
  tmp.write("outside/secret.rs", "fn secret() {}\n");
  // Both links are made before the add, so they are committed as part of the repository while
  // their targets lie outside its root.
  fs::create_symlink(tmp.path() / "outside/secret.rs", repo / "src/link_out.rs");
  fs::create_symlink(tmp.path() / "outside", repo / "linkdir");
  tmp.write("repo/.gitignore", "*.log\n");
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "fixture"});
  // Untracked files: plain, in a new folder, ignored, and one staged.
  tmp.write("repo/notes/zebra.txt", "zebra stripes\n");
  tmp.write("repo/notes/deep/more.txt", "a zebra\n");
  tmp.write("repo/Top.txt", "zebra\n");
  tmp.write("repo/ignored.log", "zebra\n");
  tmp.write("repo/staged.txt", "zebra\n");
  // Staged but not committed, so git no longer lists this file as untracked, unlike the zebra
  // files in notes and Top.txt. ignored.log stays out through the *.log rule committed earlier.
  git.git({"add", "staged.txt"});

  const testkit::ProcessResult r =
      testkit::run_sdk_script("tests/mcp/agent_answers_e2e.mjs",
                              {testkit::tessarin_binary().string(), repo.string(),
                               (fs::canonical(tmp.path()) / "outside").string(), home.path().string(), part});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Stdout must be exactly this one line, so any extra output fails the test even when the exit
  // code is 0.
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(AgentAnswersSdk, AbsolutePathsInsideTheRootAnswerAsRelativeOnes) { run_part("paths"); }
TEST(AgentAnswersSdk, CallerLinesAreOneBasedAndCutFootersSaySo) { run_part("callers"); }
TEST(AgentAnswersSdk, AskRoutesExampleQuestionsToAnsweringCalls) { run_part("ask"); }
TEST(AgentAnswersSdk, WhatChangedHoldsTheBudgetInEveryMode) { run_part("what_changed"); }
TEST(AgentAnswersSdk, MissesNameTheUntrackedFilesGitLists) { run_part("untracked"); }

}  // namespace
}  // namespace tessarin
