// The walk agrees with git itself on which files are ignored: git is the oracle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/discover.h"
#include "discovery/walker.h"
#include "parsing/model.h"
#include "support/scoped_env.h"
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

// Files and links (git lists both), excludes files looked up as git would.
std::set<std::string> walked_entries(const fs::path& root) {
  std::set<std::string> out;
  walk(root, WalkOptions{}, [&](const WalkEntry& e) {
    if (e.type == WalkEntry::Type::file || e.type == WalkEntry::Type::symlink)
      out.insert(e.path.lexically_relative(root).string());
  });
  return out;
}

// git's configuration comes from `home` alone, never from the machine's.
std::map<std::string, std::string> git_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
}

// The same environment for the walk, which runs in this process.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

testkit::ProcessResult run_git(const fs::path& cwd, const fs::path& home, std::vector<std::string> args) {
  testkit::ProcessOptions opts;
  opts.args = std::move(args);
  opts.cwd = cwd;
  opts.env = git_env(home);
  return testkit::run_process("/usr/bin/git", opts);
}

// What git lists for the repository at `repo`, as paths below it. git shows a
// nested repository as one "name/" entry and does not look inside; the walk
// does, with that repository's own rules, so such an entry stands for git's
// listing inside the nested repository.
std::set<std::string> git_listing(const fs::path& repo, const fs::path& home) {
  auto r = run_git(repo, home, {"ls-files", "--others", "--cached", "--exclude-standard", "-z"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> out;
  std::stringstream ss(r.out);
  std::string item;
  while (std::getline(ss, item, '\0')) {
    if (item.empty()) continue;
    // Hidden entries are never walked; git lists them.
    if (item.front() == '.' || item.find("/.") != std::string::npos) continue;
    if (item.back() == '/' && fs::exists(repo / item / ".git")) {
      for (const auto& inner : git_listing(repo / item, home)) out.insert(item + inner);
      continue;
    }
    out.insert(item);
  }
  return out;
}

// Hermetic too: a template folder from the machine's config could bring rules.
void git_init(const fs::path& root) {
  testkit::TempDir home;
  fs::create_directories(root);
  ASSERT_EQ(run_git(root, home.path(), {"init", "-q", root.string()}).exit_code, 0);
}

// Each step on a thread of its own, all at once: the harshest schedule a
// pool can give the folder queue.
WalkOptions on_threads(std::size_t threads, WalkOptions options = {std::optional<fs::path>(fs::path())}) {
  options.threads = threads;
  options.parallel_for = [](std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < n; ++i) running.emplace_back(fn, i);
    for (auto& t : running) t.join();
  };
  return options;
}

// Every entry the walk hands out, in order, with its type and error.
std::vector<std::string> visit_log(const fs::path& root, const WalkOptions& options) {
  std::vector<std::string> out;
  walk(root, options, [&](const WalkEntry& e) {
    out.push_back(std::to_string(static_cast<int>(e.type)) + " " + e.path.string() + " " + e.error);
  });
  return out;
}

}  // namespace

// The folder queue hands out what the one-thread walk does, entry for entry
// and in the same order: links of every kind, ignored and re-included
// folders, nested rules and a nested repository, an unreadable folder, and
// enough folders that several workers share them.
TEST(Walker, ParallelWalkVisitsAsTheSerialWalk) {
  testkit::TempDir home;
  testkit::TempDir dir;
  const fs::path root = dir.path() / "repo";
  git_init(root);
  git_init(root / "inner");
  dir.write("repo/.gitignore", "*.log\nbuild/\n!keep.log\nnested/*\n!nested/keep/\n/only_top.rs\n");
  dir.write("repo/a/.gitignore", "*.tmp\n!wanted.tmp\n");
  dir.write("repo/a/b/.ignore", "secret*\n");
  dir.write("repo/inner/.gitignore", "inner_only.rs\n");
  dir.write("repo/.git/info/exclude", "by_exclude.rs\n");
  const char* files[] = {"x.log", "keep.log", "build/o.rs", "a/build/o.rs", "only_top.rs", "a/only_top.rs",
                         "a/t.tmp", "a/wanted.tmp", "a/b/secret.rs", "a/b/open.rs", "a/b/c/secret_too.rs",
                         "nested/gone.rs", "nested/keep/k.rs", "inner/inner_only.rs", "inner/x.log",
                         "inner/deep/kept.rs", "by_exclude.rs", "B.rs", "b.rs", ".hidden/h.rs", "locked/l.rs"};
  for (const char* f : files) dir.write(std::string("repo/") + f, "x");
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 5; ++j) dir.write(fmt::format("repo/wide/d{}/e{}/f.rs", i, j), "x");
  fs::create_symlink(root / "b.rs", root / "file_link.rs");
  fs::create_directory_symlink(root / "a", root / "dir_link");
  fs::create_directory_symlink(dir.path(), root / "a/out_link");
  fs::create_symlink(root / "missing", root / "dangling.rs");
  fs::create_directory_symlink(root, root / "wide/d3/loop");
  ::mkfifo((root / "a/pipe").c_str(), 0644);
  ::chmod((root / "locked").c_str(), 0);
  ScopedEnv env(git_env(home.path()));
  const std::vector<std::string> serial = visit_log(root, WalkOptions{});
  EXPECT_GT(serial.size(), 250u);
  for (std::size_t threads : {1u, 2u, 8u, 32u}) {
    SCOPED_TRACE(threads);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(visit_log(root, on_threads(threads, WalkOptions{})), serial);
  }
  // The files alone, a folder's at a time and in name order, each once.
  std::multiset<std::string> serial_files;
  walk_text(root, WalkOptions{}, [&](const WalkTextEntry& e) {
    if (e.type == WalkEntry::Type::file) serial_files.emplace(e.path);
  });
  for (std::size_t threads : {1u, 8u, 32u}) {
    SCOPED_TRACE(threads);
    std::mutex mu;
    std::multiset<std::string> grouped;
    walk_files_grouped(root, on_threads(threads, WalkOptions{}), [&](std::span<const std::string_view> files) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < files.size(); ++i) {
        grouped.emplace(files[i]);
        if (i == 0) continue;
        EXPECT_EQ(fs::path(files[i]).parent_path(), fs::path(files[0]).parent_path()) << files[i];
        EXPECT_LT(files[i - 1], files[i]);
      }
    });
    EXPECT_EQ(grouped, serial_files);
    // A visitor's failure ends the walk and reaches the caller.
    std::atomic<int> groups{0};
    EXPECT_THROW(walk_files_grouped(root, on_threads(threads, WalkOptions{}),
                                    [&](std::span<const std::string_view>) {
                                      if (++groups == 3) throw std::runtime_error("visitor failed");
                                    }),
                 std::runtime_error);
  }
  // A root that is no folder, and one that does not exist.
  EXPECT_EQ(visit_log(root / "b.rs", on_threads(4)), visit_log(root / "b.rs", WalkOptions{fs::path()}));
  EXPECT_EQ(visit_log(root / "none", on_threads(4)), visit_log(root / "none", WalkOptions{fs::path()}));
  ::chmod((root / "locked").c_str(), 0755);
}

// A root given through a link is walked as the link's folder, its entries
// named below the link, as the serial walk names them.
TEST(Walker, ParallelWalkEntersARootGivenThroughALink) {
  testkit::TempDir dir;
  dir.write("real/a.rs", "x");
  dir.write("real/s/b.rs", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  const auto serial = visit_log(dir.path() / "via", WalkOptions{fs::path()});
  EXPECT_EQ(serial.size(), 3u);
  EXPECT_EQ(visit_log(dir.path() / "via", on_threads(4)), serial);
}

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
  ASSERT_EQ(run_git(root, home.path(), {"add", "plain.rs"}).exit_code, 0);  // a tracked file too
  EXPECT_EQ(walked_files(root), git_listing(root, home.path()));
  EXPECT_FALSE(walked_files(root).count("a.log"));
  EXPECT_TRUE(walked_files(root).count("keep.log"));
}

// Each case is a generated tree; git's listing is the oracle for both the
// walk (raw names) and discovery (decoded paths, every file accounted for).
// Two known differences stay out of these trees: git lets "a**/b.rs" match
// across folders (a/x/b.rs, abc/d/b.rs), where the walk reads "**" inside a
// name as one "*"; and git cuts a .gitignore line at a NUL byte, where the
// walk keeps the whole line.
TEST(Walker, ListsWhatGitListsInEachCase) {
  struct Case {
    const char* name;
    std::vector<std::string> repos;  // folders to `git init`, outer ones first; "." is the top
    std::vector<std::pair<std::string, std::string>> files;  // "~/" writes into the home folder
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::vector<std::array<std::string, 3>> config;          // repo, key, value
  };
  const Case cases[] = {
      {"trailing tab kept, trailing space trimmed unless escaped",
       {"."},
       {{".gitignore", "tab.rs\t\nspace.rs  \nescaped.rs\\ \n"},
        {"tab.rs", ""},
        {"space.rs", ""},
        {"escaped.rs", ""},
        {"escaped.rs ", ""}},
       {},
       {}},
      {"ignore files that are symbolic links are not read",
       {"."},
       {{"rules/list.rs", "b.rs\n"}, {"b.rs", ""}, {"sub/b.rs", ""}},
       {{".gitignore", "rules/list.rs"}, {"sub/.ignore", "../rules/list.rs"}},
       {}},
      {"the repository's core.excludesFile over the user's",
       {"."},
       {{"~/.gitconfig", "[core]\n\texcludesFile = ~/user-excludes\n"},
        {"~/user-excludes", "user.rs\n"},
        {"~/repo-excludes", "repo.rs\n"},
        {"user.rs", ""},
        {"repo.rs", ""}},
       {},
       {{{".", "core.excludesFile", "~/repo-excludes"}}}},
      {"repositories side by side keep their own info/exclude",
       {"a", "b"},
       {{"a/.git/info/exclude", "x.rs\n"},
        {"b/.git/info/exclude", "y.rs\n"},
        {"a/x.rs", ""},
        {"a/y.rs", ""},
        {"b/x.rs", ""},
        {"b/y.rs", ""}},
       {},
       {}},
      {"a nested repository has its own rules and work tree",
       {".", "bcdefg"},
       {{".gitignore", "skip.rs\n"},
        {".git/info/exclude", "outer.rs\n"},
        {"bcdefg/.git/info/exclude", "inner.rs\n"},
        {"~/.config/git/ignore", "/src/\n"},
        {"src/m.rs", ""},
        {"skip.rs", ""},
        {"outer.rs", ""},
        {"inner.rs", ""},
        {"bcdefg/src/n.rs", ""},
        {"bcdefg/skip.rs", ""},
        {"bcdefg/outer.rs", ""},
        {"bcdefg/inner.rs", ""}},
       {},
       {}},
      {"names that decode alike are all accounted for",
       {"."},
       {{"\xfe.rs", ""}, {"\xff.rs", ""}, {"ok.rs", ""}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    testkit::TempDir dir;
    for (const auto& r : c.repos) git_init(dir.path() / r);
    for (const auto& [path, content] : c.files) {
      if (path.rfind("~/", 0) == 0) home.write(path.substr(2), content);
      else dir.write(path, content);
    }
    for (const auto& [link, target] : c.links) fs::create_symlink(target, dir.path() / link);
    for (const auto& [repo, key, value] : c.config)
      ASSERT_EQ(run_git(dir.path() / repo, home.path(), {"config", key, value}).exit_code, 0);

    // Outer repositories list what lies inside the nested ones.
    std::set<std::string> git;
    for (const auto& r : c.repos) {
      bool nested = std::any_of(c.repos.begin(), c.repos.end(),
                                [&](const std::string& o) { return o == "." ? r != "." : r.rfind(o + "/", 0) == 0; });
      if (nested) continue;
      std::string prefix = r == "." ? "" : r + "/";
      for (const auto& p : git_listing(dir.path() / r, home.path())) git.insert(prefix + p);
    }

    ScopedEnv env(git_env(home.path()));
    EXPECT_EQ(walked_entries(dir.path()), git);

    std::multiset<std::string> want;
    for (const auto& p : git) {
      auto ext = file_extension(fs::path(p).filename().string());
      if (ext && parsing::language_from_extension(*ext)) want.insert(text::decode_utf8_lossy(p));
    }
    std::vector<PathClash> clashes;
    auto found = discover_files(dir.path(), WalkOptions{}, &clashes);
    ASSERT_TRUE(found.ok()) << found.error().message();
    std::multiset<std::string> got;
    std::set<std::string> distinct;
    for (const auto& f : *found) {
      got.insert(f.relative_path);
      distinct.insert(f.relative_path);
    }
    EXPECT_EQ(distinct.size(), found->size()) << "one relative path given to two files";
    for (const auto& clash : clashes) got.insert(clash.relative_path);
    EXPECT_EQ(got, want);
  }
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

TEST(Walker, AgreesWithGitOnThisCheckout) {
  // Tracked files deleted from the work tree are still in git's index.
  testkit::TempDir home;
  fs::path root = testkit::source_dir();
  std::set<std::string> git;
  for (const auto& p : git_listing(root, home.path())) {
    std::error_code ec;
    if (fs::symlink_status(root / p, ec).type() != fs::file_type::not_found) git.insert(p);
  }
  ScopedEnv env(git_env(home.path()));
  std::set<std::string> walked = walked_entries(root);
  EXPECT_GT(walked.size(), 100u);
  EXPECT_EQ(walked, git);
}

// However the root is named (through a link, with ".." in it), every file
// discovered carries its canonical path, on one thread or several, in more
// than one run of the walk's workers.
TEST(Walker, DiscoveredFilesCarryTheirCanonicalPaths) {
  testkit::TempDir dir;
  for (int i = 0; i < 300; ++i) dir.write(fmt::format("real/m{}/f{}.rs", i % 17, i), "fn f() {}\n");
  dir.write("real/deep/er/x.py", "x = 1\n");
  dir.write("outside/o.rs", "fn o() {}\n");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "real/linked");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  const WalkOptions none{std::optional<fs::path>(fs::path())};
  auto key = [](const std::vector<DiscoveredFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relative_path + "|" + f.absolute_path);
    return out;
  };
  auto plain = discover_files(dir.path() / "real", none);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 301u);  // the linked folder is not entered
  for (const auto& f : *plain) EXPECT_EQ(f.absolute_path, fs::canonical(f.absolute_path)) << f.relative_path;
  for (const fs::path& root : {dir.path() / "via", dir.path() / "real/../via/m1/.."}) {
    for (const auto& options : {none, on_threads(4)}) {
      auto found = discover_files(root, options);
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(key(*found), key(*plain)) << root;
    }
  }
}

// This checkout's file list, resolved and sorted, as the load takes it.
TEST(Walker, DiscoveredFilesOfThisCheckoutDoNotDependOnTheThreads) {
  testkit::TempDir home;
  ScopedEnv env(git_env(home.path()));
  auto key = [](const std::vector<DiscoveredFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
      out.push_back(f.relative_path + "|" + f.absolute_path + "|" +
                    std::to_string(static_cast<int>(f.language)) + "|" + std::to_string(f.path_tags.test));
    return out;
  };
  auto serial = discover_files(testkit::source_dir(), WalkOptions{});
  auto parallel = discover_files(testkit::source_dir(), on_threads(8, WalkOptions{}));
  ASSERT_TRUE(serial.ok());
  ASSERT_TRUE(parallel.ok());
  EXPECT_GT(serial->size(), 100u);
  EXPECT_EQ(key(*parallel), key(*serial));
}

// Discovery describes each folder's files on the worker that read it, in no
// set order, and puts the walk's order back only where it decides: the file
// first in the walk keeps a relative path that decodes like another's, and
// files whose paths lower-case alike keep their walk order. The oracle is
// the visitor walk's own order, on one thread.
TEST(Walker, DiscoveryOnWorkersListsAndSettlesClashesInTheWalksOrder) {
  testkit::TempDir dir;
  const char* files[] = {
      "A.rs", "a.rs", "Foo/x.rs", "foo/x.rs", "FOO/x.rs", "fo/o.rs", "fo-o/x.rs", "fo.o.rs",
      // pairs (and a three) whose names decode to one relative path
      "\xfe.rs", "\xff.rs", "\xef\xbf\xbd.rs", "d/e/\xfe.rs", "d/e/\xff.rs", "\xfe/m.rs", "\xff/m.rs",
      "x\\y.rs", "x/y.rs", "zz/q\\r.rs", "zz/q/r.rs",
      "target/t.rs", "notes.unknownext", "README"};
  for (const char* f : files) dir.write(f, "x");
  for (int i = 0; i < 60; ++i) dir.write(fmt::format("wide/w{}/C{}.rs", i % 13, i), "x");
  EXPECT_GE(std::size(files), 20u);

  // From the walk's order: what is kept, what clashes, and the listing.
  const WalkOptions none{std::optional<fs::path>(fs::path())};
  const fs::path root = fs::canonical(dir.path());
  std::vector<std::pair<std::string, std::string>> walked;  // relative, absolute
  walk_text(root, none, [&](const WalkTextEntry& e) {
    if (e.type != WalkEntry::Type::file) return;
    const std::string abs(e.path);
    auto ext = file_extension(fs::path(abs).filename().string());
    if (!ext || !parsing::language_from_extension(*ext)) return;
    std::string rel = text::decode_utf8_lossy(abs.substr(root.string().size() + 1));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.rfind("target/", 0) == 0) return;
    walked.emplace_back(rel, abs);
  });
  std::set<std::string> taken;
  std::vector<std::string> want_clashes, want;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [rel, abs] : walked) {
    if (taken.insert(rel).second) kept.emplace_back(rel, abs);
    else want_clashes.push_back(rel + "|" + abs);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return text::to_lower(a.first) < text::to_lower(b.first); });
  for (const auto& [rel, abs] : kept) want.push_back(rel + "|" + abs);
  EXPECT_EQ(want_clashes.size(), 6u);
  EXPECT_EQ(want[0], "A.rs|" + (root / "A.rs").string());

  for (std::size_t threads : {1u, 2u, 8u, 32u}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("{} threads, round {}", threads, round));
      std::vector<PathClash> clashes;
      auto found = discover_files(dir.path(), on_threads(threads), &clashes);
      ASSERT_TRUE(found.ok()) << found.error().message();
      std::vector<std::string> got, got_clashes;
      for (const auto& f : *found) got.push_back(f.relative_path + "|" + f.absolute_path);
      for (const auto& c : clashes) got_clashes.push_back(c.relative_path + "|" + c.absolute_path.string());
      EXPECT_EQ(got, want);
      EXPECT_EQ(got_clashes, want_clashes);
    }
  }

  // The limit counts the files listed, not those that lost their path.
  struct Limit {
    std::size_t max;
    bool ok;
  };
  const Limit limits[] = {{want.size(), true}, {want.size() - 1, false}, {1, false}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.max);
    testkit::ScopedEnv limit("TESSARIN_MAX_INDEX_FILES", std::to_string(l.max));
    auto found = discover_files(dir.path(), on_threads(8));
    EXPECT_EQ(found.ok(), l.ok);
    if (!l.ok) {
      EXPECT_EQ(found.error().message().rfind(fmt::format("tree too large to index ({} files", l.max + 1), 0), 0u);
    }
  }
  // Without names that decode alike, the same limits hold.
  testkit::TempDir plain;
  for (int i = 0; i < 40; ++i) plain.write(fmt::format("p{}/f{}.rs", i % 7, i), "x");
  for (const auto& l : std::initializer_list<Limit>{{40, true}, {39, false}, {1, false}}) {
    SCOPED_TRACE(l.max);
    testkit::ScopedEnv limit("TESSARIN_MAX_INDEX_FILES", std::to_string(l.max));
    auto found = discover_files(plain.path(), on_threads(8));
    EXPECT_EQ(found.ok(), l.ok);
    if (l.ok) {
      EXPECT_EQ(found->size(), 40u);
    }
  }
}
