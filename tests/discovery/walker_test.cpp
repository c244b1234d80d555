// The walk agrees with git itself on which files are ignored: git is the oracle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "discovery/walker.h"
#include "support/support.h"

using namespace tessarin;
using namespace tessarin::discovery;
namespace fs = std::filesystem;

namespace {

std::set<std::string> walked_files(const fs::path& root, const WalkOptions& opts = {std::optional<fs::path>(fs::path())}) {
  std::set<std::string> out;
  walk(root, opts, [&](const WalkEntry& e) {
    if (e.type == WalkEntry::Type::file) out.insert(e.path.lexically_relative(root).string());
  });
  return out;
}

std::set<std::string> git_untracked(const fs::path& root, const fs::path& home) {
  testkit::ProcessOptions opts;
  opts.args = {"ls-files", "--others", "--exclude-standard", "-z"};
  opts.cwd = root;
  opts.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = testkit::run_process("/usr/bin/git", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> out;
  std::stringstream ss(r.out);
  std::string item;
  while (std::getline(ss, item, '\0')) {
    // Hidden entries are never walked; git lists them.
    bool hidden = item.front() == '.' || item.find("/.") != std::string::npos;
    if (!item.empty() && !hidden) out.insert(item);
  }
  return out;
}

void git_init(const fs::path& root) {
  testkit::ProcessOptions opts;
  opts.args = {"init", "-q", root.string()};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", opts).exit_code, 0);
}

}  // namespace

TEST(Walker, AgreesWithGitOnATreeOfTrickyRules) {
  testkit::TempDir home;
  testkit::TempDir dir;
  fs::path root = dir.path() / "repo";
  fs::create_directories(root);
  git_init(root);
  dir.write("repo/.gitignore",
            "*.log\n!keep.log\nbuild/\n/root_only.txt\ndocs/**/*.tmp\n**/gen/\n!src/gen/\nnested/*\n!nested/keep/\n"
            "a?c.txt\n[xy]*.dat\nweird\\ name \nsub/deep/\n");
  dir.write("repo/sub/.gitignore", "*.c\n!important.c\n/local.txt\n");
  dir.write("repo/.git/info/exclude", "excluded_by_info.txt\n");
  const char* files[] = {
      "a.log", "keep.log", "x/keep.log", "x/y.log", "build/out.rs", "src/build/o.rs", "root_only.txt",
      "x/root_only.txt", "docs/a.tmp", "docs/p/q/b.tmp", "docs/a.md", "gen/g.rs", "x/gen/g.rs", "src/gen/g.rs",
      "nested/a.rs", "nested/keep/b.rs", "abc.txt", "abbc.txt", "x.dat", "z.dat", "weird name ", "sub/a.c",
      "sub/important.c", "sub/local.txt", "sub/x/local.txt", "sub/deep/z.rs", "excluded_by_info.txt", "plain.rs",
      "x/.hidden/h.rs", ".github/w.yml", "a/b/c/d/e.rs"};
  for (const char* f : files) dir.write(std::string("repo/") + f, "x");
  EXPECT_EQ(walked_files(root), git_untracked(root, home.path()));
  EXPECT_FALSE(walked_files(root).count("a.log"));
  EXPECT_TRUE(walked_files(root).count("keep.log"));
}

TEST(Walker, GitRulesOnlyInsideARepositoryButIgnoreFilesAlways) {
  testkit::TempDir dir;
  dir.write(".gitignore", "*.rs\n");
  dir.write(".ignore", "*.py\n");
  dir.write("a.rs", "");
  dir.write("b.py", "");
  dir.write("c.go", "");
  EXPECT_EQ(walked_files(dir.path()), (std::set<std::string>{"a.rs", "c.go"}));
}

TEST(Walker, RulesOfFoldersAboveTheRootApply) {
  testkit::TempDir dir;
  git_init(dir.path());
  dir.write(".gitignore", "skip.rs\n/proj/anchored.rs\n");
  dir.write("proj/skip.rs", "");
  dir.write("proj/anchored.rs", "");
  dir.write("proj/keep.rs", "");
  EXPECT_EQ(walked_files(dir.path() / "proj"), (std::set<std::string>{"keep.rs"}));
}

TEST(Walker, GlobalExcludesApplyInsideRepositories) {
  testkit::TempDir dir;
  git_init(dir.path() / "r");
  fs::path global = dir.write("global-ignore", "*.bak\n");
  dir.write("r/a.bak", "");
  dir.write("r/a.rs", "");
  EXPECT_EQ(walked_files(dir.path() / "r", WalkOptions{global}), (std::set<std::string>{"a.rs"}));
}

TEST(Walker, LinksAreReportedNotFollowedAndBadFoldersDoNotStopTheWalk) {
  testkit::TempDir dir;
  dir.write("real/a.rs", "");
  dir.write("z.rs", "");
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  fs::create_symlink(dir.path() / "z.rs", dir.path() / "link.rs");
  fs::create_directories(dir.path() / "locked");
  dir.write("locked/secret.rs", "");
  ::chmod((dir.path() / "locked").c_str(), 0);
  std::vector<std::string> links, errors;
  std::set<std::string> files;
  walk(dir.path(), WalkOptions{fs::path()}, [&](const WalkEntry& e) {
    auto rel = e.path.lexically_relative(dir.path()).string();
    if (e.type == WalkEntry::Type::symlink) links.push_back(rel);
    if (e.type == WalkEntry::Type::error) errors.push_back(rel);
    if (e.type == WalkEntry::Type::file) files.insert(rel);
  });
  ::chmod((dir.path() / "locked").c_str(), 0755);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"link.rs", "loop"}));
  EXPECT_TRUE(files.count("real/a.rs"));
  EXPECT_TRUE(files.count("z.rs"));
  if (::geteuid() != 0) {  // root reads any folder
    EXPECT_EQ(errors, (std::vector<std::string>{"locked"}));
  }
}
