#include "git/worktree_scan.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "git/libgit2.h"
#include "git/repo_read.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

PathList sorted(PathList v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Repository open(const fs::path& dir) {
  auto r = open_repo_or_message(dir);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : Repository{};
}

// The library's own status over the whole tree, unnarrowed: what the
// narrowed one must equal.
PathList whole_library_status(const fs::path& dir) {
  Repository r = open(dir);
  git_status_options opts;
  git_status_init_options(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  EXPECT_EQ(git_status_list_new(&raw, r.get(), &opts), 0);
  StatusListHolder list(raw);
  PathList out;
  for (std::size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if ((e->status & GIT_STATUS_IGNORED) != 0) continue;
    const git_diff_delta* d = e->head_to_index != nullptr ? e->head_to_index : e->index_to_workdir;
    out.emplace_back(d->old_file.path);
  }
  return sorted(out);
}

PathList git_cli_status(const testkit::GitRepo& repo) {
  PathList out;
  std::istringstream lines(repo.git({"status", "--porcelain", "-uall", "--no-renames"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 3) out.push_back(line.substr(3));
  }
  return sorted(out);
}

PathList narrowed_status(const fs::path& dir) {
  Repository r = open(dir);
  auto listed = collect_status_entries(r.get());
  EXPECT_TRUE(listed.ok()) << listed.error().message();
  return listed.ok() ? sorted(*listed) : PathList{};
}

// Sets a file's times into the past, so the index written after it is not
// racy about it.
void age(const fs::path& p) {
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void age_tree(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) age(it->path());
  }
}

TEST(WorktreeStatusScan, NamesOnlyWhatTheCachedStatCannotVouchFor) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  const std::map<std::string, std::string> files = {{"src/a.c", "a\n"},   {"src/b.c", "b\n"}, {"src/deep/c.c", "c\n"},
                                                    {"docs/d.md", "d\n"}, {"keep.c", "k\n"},  {"gone.c", "g\n"}};
  for (const auto& [path, body] : files) tmp.write(path, body);
  age_tree(tmp.path());
  repo.git({"add", "-A"});
  repo.git({"commit", "-qm", "one"});
  {
    Repository r = open(tmp.path());
    const auto clean = worktree_status_candidates(r.get());
    ASSERT_TRUE(clean.has_value());
    // Only the test's own home folder, untracked and excluded: the pass
    // names it, the library drops it.
    EXPECT_EQ(clean->names, PathList{".git-test-home"}) << "a clean tree older than its index needs no look";
    EXPECT_EQ(clean->listed, PathList{});
    EXPECT_EQ(clean->entries, files.size());
  }
  struct Change {
    const char* what;
    std::function<void()> apply;
    PathList named;   // what the pass must hand on
    PathList listed;  // what it lists itself
  };
  const std::vector<Change> changes = {
      {"touched, same bytes", [&] { tmp.write("src/a.c", "a\n"); }, {"src/a.c"}},
      {"grown", [&] { tmp.write("src/b.c", "b grown\n"); }, {}, {"src/b.c"}},
      {"rewritten at the same size", [&] { tmp.write("docs/d.md", "D\n"); }, {"docs/d.md"}},
      {"deleted", [&] { fs::remove(tmp.path() / "gone.c"); }, {"gone.c"}},
      {"untracked in a tracked folder", [&] { tmp.write("src/new.c", "n\n"); }, {"src/new.c"}},
      {"untracked folder named whole", [&] { tmp.write("fresh/x/y.c", "y\n"); }, {"fresh"}},
      {"mode",
       [&] { fs::permissions(tmp.path() / "keep.c", fs::perms::owner_exec, fs::perm_options::add); },
       {"keep.c"}},
      {"a tracked folder become a file",
       [&] {
         fs::remove_all(tmp.path() / "src/deep");
         tmp.write("src/deep", "now a file\n");
       },
       {"src/deep", "src/deep/c.c"}},
  };
  PathList want{".git-test-home"}, want_listed;
  for (const Change& c : changes) {
    c.apply();
    want.insert(want.end(), c.named.begin(), c.named.end());
    want_listed.insert(want_listed.end(), c.listed.begin(), c.listed.end());
    Repository r = open(tmp.path());
    const auto found = worktree_status_candidates(r.get());
    ASSERT_TRUE(found.has_value()) << c.what;
    EXPECT_EQ(found->names, sorted(want)) << "after: " << c.what;
    EXPECT_EQ(found->listed, sorted(want_listed)) << "after: " << c.what;
  }
  {
    // Those that hold no index entry: the home folder, the new file and the new folder.
    Repository r = open(tmp.path());
    EXPECT_EQ(worktree_status_candidates(r.get())->untracked, 3u);
  }
  // The library then judges the names: the touched file's bytes are as committed.
  EXPECT_EQ(narrowed_status(tmp.path()), whole_library_status(tmp.path()));
  EXPECT_EQ(narrowed_status(tmp.path()), git_cli_status(repo));
  EXPECT_EQ(std::count(want.begin(), want.end(), "src/a.c"), 1);
  const PathList listed = narrowed_status(tmp.path());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "src/a.c"), 0);
}

TEST(WorktreeStatusScan, NarrowedStatusEqualsTheWholeStatusInEverySituation) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{".gitignore", "*.log\n!keep.log\nbuild/\nvend/\n"},
                     {"m1.c", "aaaa\n"},
                     {"t.c", "t\n"},
                     {"del.c", "d\n"},
                     {"sr.c", "1\n"},
                     {"src/x.c", "x\n"},
                     {"src/.gitignore", "gen_*\n"},
                     {"fd", "file\n"},
                     {"df/x.c", "x\n"},
                     {"dl/x.c", "x\n"},
                     {"ex.sh", "echo\n"},
                     {"same/s.c", "s\n"}},
                    "one", 1700000000);
  fs::create_symlink("m1.c", tmp.path() / "tl");
  tmp.write("vend/t.c", "t\n");
  tmp.write("vend/clean.c", "c\n");
  repo.git({"add", "tl"});
  repo.git({"add", "-f", "vend/t.c", "vend/clean.c"});
  repo.git({"commit", "-qm", "two"});
  // A conflict's three stages for one path.
  const std::string base = repo.git({"hash-object", "-w", "--stdin"}, "base\n");
  const std::string ours = repo.git({"hash-object", "-w", "--stdin"}, "ours\n");
  const std::string theirs = repo.git({"hash-object", "-w", "--stdin"}, "theirs\n");
  tmp.write("cf.c", "<<<<<<<\n");
  repo.git({"update-index", "--index-info"},
           fmt::format("100644 {} 1\tcf.c\n100644 {} 2\tcf.c\n100644 {} 3\tcf.c\n", base, ours, theirs));

  tmp.write("m1.c", "bbbb\n");  // same size, other bytes
  tmp.write("t.c", "t\n");      // touched only
  fs::remove(tmp.path() / "del.c");
  tmp.write("st.c", "staged\n");
  repo.git({"add", "st.c"});
  tmp.write("sr.c", "2\n");
  repo.git({"add", "sr.c"});
  tmp.write("sr.c", "1\n");  // staged, then put back in the tree
  tmp.write("src/u.c", "u\n");
  tmp.write("nd/a/b.c", "b\n");
  tmp.write("x.log", "ignored\n");
  tmp.write("keep.log", "kept by negation\n");
  tmp.write("build/out.o", "ignored folder\n");
  tmp.write("logs/only.log", "a folder of ignored files only\n");
  tmp.write("src/gen_1.c", "ignored below\n");
  tmp.write("secret.txt", "excluded\n");
  tmp.write(".git/info/exclude", "secret.txt\n");
  fs::remove(tmp.path() / "fd");
  tmp.write("fd/in.c", "file become folder\n");
  fs::remove_all(tmp.path() / "df");
  tmp.write("df", "folder become file\n");
  fs::remove_all(tmp.path() / "dl");
  fs::create_symlink("src", tmp.path() / "dl");
  fs::permissions(tmp.path() / "ex.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("m1.c", tmp.path() / "ln");
  fs::remove(tmp.path() / "tl");
  fs::create_symlink("t.c", tmp.path() / "tl");
  tmp.write("nested/q.c", "q\n");
  repo.git({"-C", (tmp.path() / "nested").string(), "init", "-q"});
  fs::create_directories(tmp.path() / "empty/deeper");
  tmp.write(".hid/h.c", "hidden folder\n");
  tmp.write("vend/u.c", "untracked in an ignored folder\n");
  tmp.write("vend/t.c", "tracked in an ignored folder\n");

  const PathList whole = whole_library_status(tmp.path());
  EXPECT_EQ(narrowed_status(tmp.path()), whole);
  for (const char* listed :
       {"m1.c",   "del.c", "st.c",   "sr.c",  "src/u.c", "nd/a/b.c", "keep.log", "fd",       "fd/in.c",  "df",
        "df/x.c", "dl",    "dl/x.c", "ex.sh", "ln",      "tl",       "nested/",  ".hid/h.c", "vend/t.c", "cf.c"}) {
    EXPECT_NE(std::find(whole.begin(), whole.end(), listed), whole.end()) << listed;
  }
  for (const char* not_listed : {"t.c", "x.log", "build/out.o", "logs/only.log", "src/gen_1.c", "secret.txt",
                                 "vend/u.c", "vend/clean.c", "same/s.c", "nested/q.c"}) {
    EXPECT_EQ(std::find(whole.begin(), whole.end(), not_listed), whole.end()) << not_listed;
  }
}

// A built tree's outputs beside its sources: names that plain rules
// (a literal name, "*" and an ending, a folder-only rule) ignore and that no
// "!" rule above them can bring back are dropped by the scan itself; every
// other untracked name still goes to the library. Either way the status is
// git's.
TEST(WorktreeStatusScan, IgnoredOutputsArePassedOverAndTheStatusStaysGits) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  tmp.write("user-excludes", "*.bak\n");
  repo.commit_files({{".gitignore", "# outputs\n*.class\nout/\n"},
                     {"src/A.java", "a\n"},
                     {"src/gen/C.java", "c\n"},
                     {"src/gen/.gitignore", "*.tmp\n"},
                     {"lib/x.c", "x\n"},
                     {"neg/n.java", "n\n"},
                     {"neg/.gitignore", "*.log\n!special.log\n"},
                     {"glob/g.c", "g\n"},
                     {"glob/.gitignore", "gen_[0-9].c\nspaced.c \n"}},
                    "one", 1700000000);
  tmp.write(".git/info/exclude", "*.o\n");
  repo.git({"config", "core.excludesFile", (tmp.path() / "user-excludes").string()});
  struct Case {
    const char* path;
    bool listed;   // by git status
    bool dropped;  // left out of the names the library judges
  };
  const Case cases[] = {
      {"src/A.class", false, true},          // the root's rule, a folder down
      {"src/gen/C.class", false, true},      // two folders down
      {"src/gen/C.tmp", false, true},        // the folder's own rule
      {"src/x.tmp", true, false},            // that rule does not reach up
      {"lib/x.o", false, true},              // the repository's exclude file
      {"lib/x.bak", false, true},            // the user's excludes file
      {"out/o.txt", false, true},            // a folder-only rule (the folder is the name)
      {"src/out", true, false},              // the same rule, a file
      {"neg/special.log", true, false},      // brought back by "!"
      {"neg/n.log", false, false},           // ignored, but beside a "!" rule: the library judges
      {"neg/n.class", false, false},         // the root's rule, below a "!" rule: the library judges
      {"glob/gen_1.c", false, false},        // a wider glob: the library judges
      {"glob/spaced.c", false, false},       // a trailing space: the library judges
      {"src/New.java", true, false},         // a new source
  };
  for (const Case& c : cases) tmp.write(c.path, "built\n");
  Repository r = open(tmp.path());
  const auto found = worktree_status_candidates(r.get());
  ASSERT_TRUE(found.has_value());
  const PathList status = narrowed_status(tmp.path());
  for (const Case& c : cases) {
    std::string name = c.path;
    if (name.starts_with("out/")) name = "out";
    EXPECT_EQ(std::count(found->names.begin(), found->names.end(), name), c.dropped ? 0 : 1) << c.path;
    EXPECT_EQ(std::count(status.begin(), status.end(), std::string(c.path)), c.listed ? 1 : 0) << c.path;
  }
  EXPECT_EQ(status, whole_library_status(tmp.path()));
  EXPECT_EQ(status, git_cli_status(repo));
}

// A folder whose listing takes several reads of the directory (long
// names, built outputs far more than one buffer holds): the new sources
// and changes anywhere in it are seen, the outputs are not listed.
TEST(WorktreeStatusScan, AFolderListedInManyReadsEqualsGitStatus) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  const std::string stem(60, 'n');
  std::map<std::string, std::string> files{{".gitignore", "*.class\n"}};
  for (int i = 0; i < 40; ++i) files[fmt::format("big/{}{:04}.java", stem, i)] = fmt::format("{}\n", i);
  repo.commit_files(files, "one", 1700000000);
  age_tree(tmp.path());
  repo.git({"update-index", "--refresh", "-q"});
  for (int i = 0; i < 3000; ++i) tmp.write(fmt::format("big/{}{:04}.class", stem, i), "built\n");
  PathList expected;
  for (int i = 0; i < 40; i += 8) {
    const std::string changed = fmt::format("big/{}{:04}.java", stem, i);
    tmp.write(changed, "changed, longer\n");
    expected.push_back(changed);
    const std::string gone = fmt::format("big/{}{:04}.java", stem, i + 1);
    fs::remove(tmp.path() / gone);
    expected.push_back(gone);
  }
  for (int i = 0; i < 3000; i += 150) {
    const std::string fresh = fmt::format("big/{}{:04}.kt", stem, i);
    tmp.write(fresh, "new\n");
    expected.push_back(fresh);
  }
  const PathList status = narrowed_status(tmp.path());
  EXPECT_EQ(status, sorted(expected));
  EXPECT_EQ(status, git_cli_status(repo));
  EXPECT_EQ(status, whole_library_status(tmp.path()));
}

// Far more folders than files: a deep chain holding two files, a change at
// its bottom and a new file halfway down are both seen.
TEST(WorktreeStatusScan, ADeepChainOfFoldersEqualsGitStatus) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  std::string deep, half;
  for (int i = 0; i < 60; ++i) {
    deep += fmt::format("d{}/", i);
    if (i == 29) half = deep;
  }
  repo.commit_files({{deep + "bottom.c", "b\n"}, {"top.c", "t\n"}}, "one", 1700000000);
  age_tree(tmp.path());
  repo.git({"update-index", "--refresh", "-q"});
  tmp.write(deep + "bottom.c", "changed\n");
  tmp.write(half + "new.c", "n\n");
  const PathList status = narrowed_status(tmp.path());
  EXPECT_EQ(status, sorted({deep + "bottom.c", half + "new.c"}));
  EXPECT_EQ(status, git_cli_status(repo));
}

// Many files touched: the pass names most of the index and the whole
// status runs in parts instead; the answer is the same.
TEST(WorktreeStatusScan, ATreeTouchedAllOverEqualsGitStatus) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  std::map<std::string, std::string> files;
  for (const char* top : {"a", "b", "c"}) {
    for (int i = 0; i < 800; ++i) files[fmt::format("{}/f{}.c", top, i)] = fmt::format("{}\n", i);
  }
  repo.commit_files(files, "one", 1700000000);
  for (const auto& [path, body] : files) tmp.write(path, body);
  tmp.write("b/f7.c", "changed\n");
  tmp.write("c/new.c", "new\n");
  Repository r = open(tmp.path());
  const auto named = worktree_status_candidates(r.get());
  ASSERT_TRUE(named.has_value());
  EXPECT_GT(named->names.size(), files.size() / 2);
  EXPECT_EQ(narrowed_status(tmp.path()), (PathList{"b/f7.c", "c/new.c"}));
  EXPECT_EQ(narrowed_status(tmp.path()), git_cli_status(repo));
}

// A file rewritten within the clock tick the index was written in keeps
// every cached stat field; only its time against the index file's tells.
// The entry is given the rewritten file's stat (the bytes stay the old
// ones), then the index file's time is set: at the file's own time the
// library must read the file and lists it; a second later it trusts the
// stat, and the narrowed status must agree both times.
TEST(WorktreeStatusScan, AFileAsOldAsItsIndexIsReadNotTrusted) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"r.c", "aaaa\n"}, {"other.c", "o\n"}}, "one", 1700000000);
  const fs::path index_file = tmp.path() / ".git/index";
  tmp.write("r.c", "bbbb\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "r.c").c_str(), &st), 0);
  const auto set_index_time = [&](timespec t) {
    const timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, index_file.c_str(), both, 0), 0);
  };
  // Read with a later time, so the write below finds nothing racy to smudge.
  set_index_time({st.st_mtim.tv_sec + 3600, 0});
  {
    Repository r = open(tmp.path());
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, r.get()), 0);
    Held<git_index, git_index_free> index(raw);
    const git_index_entry* old = git_index_get_bypath(raw, "r.c", 0);
    ASSERT_NE(old, nullptr);
    git_index_entry e = *old;
    e.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    e.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    e.dev = static_cast<std::uint32_t>(st.st_dev);
    e.ino = static_cast<std::uint32_t>(st.st_ino);
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.file_size = static_cast<std::uint32_t>(st.st_size);
    ASSERT_EQ(git_index_add(raw, &e), 0);
    ASSERT_EQ(git_index_write(raw), 0);
  }
  set_index_time(st.st_mtim);
  EXPECT_EQ(whole_library_status(tmp.path()), PathList{"r.c"});
  EXPECT_EQ(narrowed_status(tmp.path()), PathList{"r.c"});
  set_index_time({st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec});
  EXPECT_EQ(whole_library_status(tmp.path()), PathList{});
  EXPECT_EQ(narrowed_status(tmp.path()), PathList{});
}

}  // namespace
}  // namespace tessarin::git
