// Entries git keeps out of the working tree, through the built executable:
// a sparse checkout's left-out folders and a file flagged skip-worktree by
// hand are no change of the working tree, as `git status` and `git diff`
// (the oracle) see them, while a change staged or committed to such a file
// still shows. (A left-out file written back by hand is left out: git
// lists it only once a command of its own has rewritten the index, which
// depends on the clock.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/path_lists.h"
#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;
constexpr int kAnswerMs = 30000;

using testkit::answer_paths;
using testkit::git_paths;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

TEST(SkippedEntriesE2e, FilesGitKeepsOutOfTheWorkTreeAreNoChange) {
  struct Case {
    std::string name;
    std::function<void(const testkit::GitRepo&)> make;
  };
  const auto edit = [](const testkit::GitRepo& r, const std::string& path) { write(r.dir() / path, "edited\n"); };
  const std::vector<Case> cases = {
      {"a sparse checkout of one folder, with an edit and a new file in it",
       [&](const testkit::GitRepo& r) {
         r.git({"sparse-checkout", "set", "a"});
         edit(r, "a/f.c");
         write(r.dir() / "a/n.c", "int n;\n");
       }},
      {"a sparse checkout, a change to a left-out file staged without its file",
       [&](const testkit::GitRepo& r) {
         r.git({"sparse-checkout", "set", "a"});
         const std::string blob = r.git({"hash-object", "-w", "--stdin"}, "staged\n");
         r.git({"update-index", "--cacheinfo", "100644," + blob + ",c/d/f.c"});
         r.git({"update-index", "--skip-worktree", "c/d/f.c"});
       }},
      {"a file flagged by hand and removed",
       [&](const testkit::GitRepo& r) {
         r.git({"update-index", "--skip-worktree", "b/f.c"});
         fs::remove(r.dir() / "b/f.c");
       }},
      {"a file flagged by hand and edited in place",
       [&](const testkit::GitRepo& r) {
         r.git({"update-index", "--skip-worktree", "a/g.c"});
         edit(r, "a/g.c");
         edit(r, "top.c");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir, home;
    const fs::path root = fs::canonical(dir.path());
    testkit::GitRepo repo(root);
    repo.commit_files({{"a/f.c", "int af;\n"},
                       {"a/g.c", "int ag;\n"},
                       {"b/f.c", "int bf;\n"},
                       {"b/g.c", "int bg;\n"},
                       {"c/d/f.c", "int cdf;\n"},
                       {"top.c", "int top;\n"}},
                      "one", 1700000000);
    // The last commit changes a file a sparse checkout leaves out: against
    // the commit before, git still names it.
    repo.commit_files({{"b/f.c", "int bf2;\n"}, {"a/f.c", "int af2;\n"}}, "two", 1700000100);
    c.make(repo);
    const auto status = git_paths(repo.git({"status", "--porcelain", "-uall"}), true);
    const auto since = git_paths(repo.git({"diff", "--name-only", "HEAD~1"}), false);
    testkit::StdioSession s(root, home.path(), kAnswerMs);
    const std::string uncommitted = s.call_when_loaded("what_changed", nlohmann::json::object());
    const std::string from_ref = s.call_when_loaded("what_changed", {{"git_ref", "HEAD~1"}});
    EXPECT_EQ(answer_paths(uncommitted), status) << uncommitted;
    EXPECT_EQ(answer_paths(from_ref), since) << from_ref;
  }
}

}  // namespace
}  // namespace tessarin::git
