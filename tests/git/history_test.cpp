#include "git/history.h"

#include <git2.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "git/libgit2.h"
#include "git/repo_read.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A fast-import stream of commits, each a list of "M mode path content" /
// "D path" steps, one second apart.
std::string stream_of(const std::vector<std::vector<std::string>>& commits) {
  std::string s;
  int n = 0;
  for (const auto& steps : commits) {
    ++n;
    s += fmt::format("commit refs/heads/main\nmark :{}\ncommitter t <t@example.com> {} +0000\ndata 2\nc{}\n", n,
                     1700000000 + n, n % 10);
    if (n > 1) s += fmt::format("from :{}\n", n - 1);
    for (const auto& step : steps) {
      if (step.starts_with("D ")) {
        s += step + "\n";
        continue;
      }
      // "M <mode> <path> <content>"
      std::istringstream in(step);
      std::string m, mode, path, content;
      in >> m >> mode >> path;
      std::getline(in, content);
      if (!content.empty() && content.front() == ' ') content.erase(0, 1);
      s += fmt::format("M {} inline {}\ndata {}\n{}\n", mode, path, content.size(), content);
    }
    s += "\n";
  }
  return s + "done\n";
}

// The changed paths of every commit on HEAD against its first parent:
// the subtree-skipping walk beside libgit2's own tree diff and beside
// `git diff-tree -r --no-renames --root`.
TEST(ChangedTreePaths, MatchGitsOwnTreeDiffOnEveryKindOfChange) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.path() / "r");
  const std::vector<std::vector<std::string>> commits = {
      // A root with nesting and names whose order differs between paths and
      // tree entries ("a.txt" < "a/" < "a0" in a tree, "a/" < "a.txt" by bytes).
      {"M 100644 a.txt one", "M 100644 a/b/c.txt deep", "M 100644 a/b/d.txt deep2", "M 100644 a0 x",
       "M 100644 z/y/x/w.txt far", "M 100644 keep/same.txt same"},
      // One deep change: only its folders differ.
      {"M 100644 a/b/c.txt deeper"},
      // A mode change with the same content, and a link.
      {"M 100755 a0 x", "M 120000 link a.txt"},
      // A folder removed whole, a file added beside.
      {"D z", "M 100644 new/n.txt n"},
      // A file becomes a folder of the same name, and a folder a file.
      {"D a.txt", "M 100644 a.txt/inner.txt inner", "D new", "M 100644 new fresh"},
      // A rename (no detection: a removal and an addition).
      {"D a/b/d.txt", "M 100644 a/b/e.txt deep2"},
      // Nothing changes.
      {"M 100644 keep/same.txt same"},
  };
  repo.git({"fast-import", "--quiet", "--done"}, stream_of(commits));
  repo.git({"checkout", "-q", "-f", "main"});
  const std::vector<std::string> ids = lines_of(repo.git({"rev-list", "--reverse", "main"}));
  ASSERT_EQ(ids.size(), commits.size());

  auto opened = open_repo_or_message(repo.dir());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Repository handle = std::move(opened).value();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(fmt::format("commit {}", k + 1));
    git_oid id;
    ASSERT_EQ(git_oid_fromstr(&id, ids[k].c_str()), 0);
    git_commit* raw = nullptr;
    ASSERT_EQ(git_commit_lookup(&raw, handle.get(), &id), 0);
    CommitHolder commit(raw);
    git_tree* raw_tree = nullptr;
    ASSERT_EQ(git_commit_tree(&raw_tree, commit.get()), 0);
    TreeHolder tree(raw_tree);
    TreeHolder parent_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
      git_commit* raw_parent = nullptr;
      ASSERT_EQ(git_commit_parent(&raw_parent, commit.get(), 0), 0);
      CommitHolder parent(raw_parent);
      git_tree* raw_ptree = nullptr;
      ASSERT_EQ(git_commit_tree(&raw_ptree, parent.get()), 0);
      parent_tree.reset(raw_ptree);
    }
    auto walked = changed_tree_paths(handle.get(), parent_tree.get(), tree.get());
    ASSERT_TRUE(walked.ok()) << walked.error().message();

    git_diff* raw_diff = nullptr;
    ASSERT_EQ(git_diff_tree_to_tree(&raw_diff, handle.get(), parent_tree.get(), tree.get(), nullptr), 0);
    DiffHolder diff(raw_diff);
    EXPECT_EQ(sorted(*walked), sorted(collect_diff_paths(diff.get())));

    const auto by_git =
        lines_of(repo.git({"diff-tree", "-r", "--no-renames", "--root", "--no-commit-id", "--name-only", ids[k]}));
    EXPECT_EQ(sorted(*walked), sorted(by_git));
  }
  // The last commit changed nothing; the first named every file once.
  EXPECT_EQ(lines_of(repo.git({"diff-tree", "-r", "--root", "--no-commit-id", "--name-only", ids.back()})).size(), 0u);
}

// The path walk visits every commit once with its paths; merges are skipped
// on request, and a failure names the first failing commit in walk order.
TEST(ChangedTreePaths, VisitCommitPathsGivesEachCommitItsPathsOnSeveralThreads) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.path() / "r");
  std::vector<testkit::ImportCommit> commits;
  for (int i = 0; i < 200; ++i)
    commits.push_back({{fmt::format("m{}/f{}.txt", i % 7, i), fmt::format("m{}/shared.txt", i % 7)}, 1700000000 + i});
  repo.import_commits(commits);
  auto opened = open_repo_or_message(repo.dir());
  ASSERT_TRUE(opened.ok());
  Repository handle = std::move(opened).value();
  const HistoryScope scope = history_scope(handle.get(), repo.dir().string());
  const HistoryStepTexts texts{"a", "b", "c", "d", "e", "f", "g"};
  auto ids = collect_commit_ids(handle.get(), scope, 0, 1000, texts);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 200u);
  std::vector<std::vector<std::string>> seen(ids->size());
  std::mutex mu;
  auto visited = visit_commit_paths(
      handle.get(), scope, *ids, texts,
      [&](const CommitPaths& v) -> Result<void> {
        std::lock_guard lock(mu);
        EXPECT_TRUE(v.diffed);
        seen[v.index] = sorted(*v.paths);
        return {};
      },
      8);
  ASSERT_TRUE(visited.ok()) << visited.error().message();
  for (std::size_t k = 0; k < seen.size(); ++k) {
    const int i = 199 - static_cast<int>(k);  // newest first
    // The first commit of each folder adds both files; later ones change both.
    EXPECT_EQ(seen[k], sorted({fmt::format("m{}/f{}.txt", i % 7, i), fmt::format("m{}/shared.txt", i % 7)}))
        << "commit " << i;
  }
  auto failed = visit_commit_paths(
      handle.get(), scope, *ids, texts,
      [&](const CommitPaths& v) -> Result<void> {
        if (v.index == 150 || v.index == 40) return Error(fmt::format("at {}", v.index));
        return {};
      },
      8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "at 40");
}

}  // namespace
}  // namespace tessarin::git
