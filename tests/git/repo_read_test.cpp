/*
 * Checks error naming and the read side of repository access: opening, file reads from commits and
 * from the working tree, status, and diffs. The tests that need a repository build one in a
 * temporary folder, change it through the git command or plain file writes, then open it and
 * compare the answer with a fixed list or with git's own output. The file reads give two layers of
 * result: an error when the repository itself cannot serve the request, and an empty optional when
 * there is simply no readable text at the path.
 */
#include "git/repo_read.h"

#include <git2.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "git/head.h"
#include "git/libgit2.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

// Takes a copy, so callers can pass a const result. Duplicates are kept, which means a path
// reported twice fails the comparison.
PathList sorted(PathList v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A fatal assertion cannot be used in a function that returns a value, so a failed open is
// recorded and the test goes on with an empty handle.
Repository open(const fs::path& dir) {
  auto r = open_repo_or_message(dir);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : Repository{};
}

TEST(GitErrorNames, CamelCaseTableAndFraming) {
  EXPECT_EQ(error_class_name(GIT_ERROR_REFERENCE), "Reference");
  EXPECT_EQ(error_class_name(GIT_ERROR_NOMEMORY), "NoMemory");
  EXPECT_EQ(error_class_name(GIT_ERROR_FETCHHEAD), "FetchHead");
  EXPECT_EQ(error_class_name(GIT_ERROR_CHERRYPICK), "CherryPick");
  EXPECT_EQ(error_class_name(GIT_ERROR_WORKTREE), "Worktree");
  EXPECT_EQ(error_class_name(GIT_ERROR_NONE), "");
  EXPECT_EQ(error_class_name(99), "");
  EXPECT_EQ(error_code_name(GIT_EUNBORNBRANCH), "UnbornBranch");
  EXPECT_EQ(error_code_name(GIT_ENOTFOUND), "NotFound");
  EXPECT_EQ(error_code_name(GIT_ENONFASTFORWARD), "NonFastForward");
  EXPECT_EQ(error_code_name(GIT_ITEROVER), "IterOver");
  EXPECT_EQ(error_code_name(GIT_EOWNER), "Owner");
  // The generic error and success carry no name of their own. That is why the last message of this
  // test ends after the class, with no code part.
  EXPECT_EQ(error_code_name(GIT_ERROR), "");
  EXPECT_EQ(error_code_name(0), "");

  ensure_libgit2();
  // The library keeps this as its last error; both calls below read it, so building a message must
  // not clear it.
  git_error_set_str(GIT_ERROR_REFERENCE, "no such ref");
  EXPECT_EQ(failure("cannot resolve HEAD", GIT_EUNBORNBRANCH),
            "cannot resolve HEAD: no such ref; class=Reference (4); code=UnbornBranch (-9)");
  EXPECT_EQ(failure("diff failed", GIT_ERROR), "diff failed: no such ref; class=Reference (4)");
}

TEST(GitRepositoryAccess, OpenFailuresNameTheStep) {
  testkit::TempDir tmp;
  const auto outside = open_repo_or_message(tmp.path());
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().message().starts_with("failed to open git repository: could not find repository"))
      << outside.error().message();
  EXPECT_NE(outside.error().message().find("code=NotFound (-3)"), std::string::npos) << outside.error().message();
  // The explicit length 3 keeps the NUL inside the name; a plain literal would end at "a".
  EXPECT_FALSE(open_repo_or_message(tmp.path() / std::string("a\0b", 3)).ok());

  testkit::GitRepo repo(tmp.path() / "r");
  // Nothing has been committed yet, so HEAD names a branch that does not exist and there is no
  // commit id to read.
  const auto unborn = read_head_commit_oid(repo.dir());
  ASSERT_FALSE(unborn.ok());
  EXPECT_TRUE(unborn.error().message().starts_with("cannot resolve HEAD: ")) << unborn.error().message();

  testkit::ProcessOptions opts;
  opts.args = {"init", "-q", "--bare", (tmp.path() / "bare.git").string()};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", opts).exit_code, 0);
  auto bare = open(tmp.path() / "bare.git");
  // With no working tree at all the read is an error, not the empty optional an absent file gives.
  const auto read = read_workdir_file(bare.get(), "a.c");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "bare repository has no working directory");
}

TEST(GitRepositoryAccess, FileReadsAnswerNothingForEveryAbsence) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"src/a.c", "int a;\n"}, {"bin.dat", std::string("\0\1\2\3", 4)}, {"gone.c", "x\n"}}, "one",
                    1700000000);
  // The file stays in the commit and the index but leaves the disk, so the working tree read
  // further down must find nothing.
  fs::remove(repo.dir() / "gone.c");
  // Opened from a subfolder, yet the paths below are still relative to the repository's root.
  auto r = open(repo.dir() / "src");
  struct Case {
    std::string rev, path;
    std::optional<std::string> want;
  };
  // A backslash counts as a separator, but "./", "..", a leading slash and an empty path are not
  // normalised into a match. Folders, binary content and a revision holding a NUL also give
  // nothing.
  const Case cases[] = {
      {"HEAD", "src/a.c", "int a;\n"},   {"HEAD", "src\\a.c", "int a;\n"}, {"HEAD~0", "src/a.c", "int a;\n"},
      {"nope", "src/a.c", std::nullopt}, {"HEAD", "missing.c", std::nullopt}, {"HEAD", "src", std::nullopt},
      {"HEAD", "bin.dat", std::nullopt}, {"HEAD", "./src/a.c", std::nullopt}, {"HEAD", "../a.c", std::nullopt},
      {"HEAD", "/src/a.c", std::nullopt}, {"HEAD", "", std::nullopt},        {std::string("HE\0AD", 5), "src/a.c", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_blob_at_revision(r.get(), c.rev, c.path);
    // Even the unknown revision "nope" must be a success that holds nothing.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rev << " " << c.path;
  }
  EXPECT_EQ(*read_workdir_file(r.get(), "src/a.c"), std::optional<std::string>("int a;\n"));
  EXPECT_EQ(*read_workdir_file(r.get(), "gone.c"), std::nullopt);
  EXPECT_EQ(*read_workdir_file(r.get(), "src"), std::nullopt);
  // The link exists, but its target lies outside the working tree, so it must read as nothing.
  fs::create_symlink("/etc/hostname", repo.dir() / "escape");
  EXPECT_EQ(*read_workdir_file(r.get(), "escape"), std::nullopt);
}

TEST(GitRepositoryAccess, WorkdirReadsNeverWaitOnSpecialFilesAndHonourTheSizeLimit) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"a.c", "int a;\n"}}, "one", 1700000000);
  auto r = open(repo.dir());
  // A FIFO nobody writes to would block a plain open for reading.
  ASSERT_EQ(::mkfifo((repo.dir() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(*read_workdir_file(r.get(), "pipe"), std::nullopt);
  // The target is inside the tree, so here it is the kind of file behind the link that rules it
  // out.
  fs::create_symlink("pipe", repo.dir() / "to-pipe");
  EXPECT_EQ(*read_workdir_file(r.get(), "to-pipe"), std::nullopt);
  // The content is exactly 7 bytes, so the limit is inclusive; at 6 the answer is nothing rather
  // than a truncated text.
  EXPECT_EQ(*read_workdir_file(r.get(), "a.c", 7), std::optional<std::string>("int a;\n"));
  EXPECT_EQ(*read_workdir_file(r.get(), "a.c", 6), std::nullopt);
  // Length 5 keeps the NUL and the "x" after it. Cut at the NUL, the name would wrongly match the
  // real a.c.
  EXPECT_EQ(*read_workdir_file(r.get(), std::string("a.c\0x", 5)), std::nullopt);
}

TEST(GitRepositoryAccess, StatusListsFilesNotFoldersAndRenamesAsTwoPaths) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"old.c", "o\n"}, {".gitignore", "*.log\n"}, {"keep.c", "k\n"}}, "one",
                    1700000000);
  repo.git({"mv", "old.c", "new.c"});
  tmp.write("fresh/deep/x.c", "x\n");
  tmp.write("noise.log", "n\n");
  auto r = open(repo.dir());
  const auto status = collect_status_entries(r.get());
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The staged rename shows as both its old and new path, the untracked folder as the file inside
  // it, and the ignored log not at all.
  EXPECT_EQ(sorted(*status), (PathList{"fresh/deep/x.c", "new.c", "old.c"}));
}

// A tree large enough that the working tree is walked in parts by
// top-level name: the list equals git's own, with changes at the root, a
// folder gone from the disk, a file become a folder, names that prefix
// others, nested repositories, ignored files and a link among them.
TEST(GitRepositoryAccess, StatusOfALargeTreeEqualsGitStatus) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  std::map<std::string, std::string> files = {{".gitignore", "*.log\n"}, {"root.c", "r\n"}, {"tc", "t\n"}};
  // Five folders of 500 files plus three root files make 2503 index entries; "a" and "ab" are the
  // pair where one name prefixes the other.
  for (const char* top : {"a", "ab", "b", "c", "gone"}) {
    for (int i = 0; i < 500; ++i) files[fmt::format("{}/sub/f{}.c", top, i)] = fmt::format("{}\n", i);
  }
  repo.commit_files(files, "one", 1700000000);
  tmp.write("a/sub/f1.c", "changed\n");
  tmp.write("ab/sub/f2.c", "changed\n");
  tmp.write("root.c", "changed\n");
  fs::remove_all(repo.dir() / "gone");
  // The file has to go first, or the folder of the same name could not be created.
  fs::remove(repo.dir() / "tc");
  tmp.write("tc/inner.c", "i\n");
  tmp.write("newdir/n.c", "n\n");
  tmp.write("b/new/deep/x.c", "x\n");
  tmp.write("b/noise.log", "n\n");
  // A built tree: ignored outputs beside most sources, more of them than a
  // quarter of the index, with a few new sources among them.
  for (int i = 0; i < 1500; ++i) tmp.write(fmt::format("{}/sub/f{}.log", i % 2 == 0 ? "a" : "c", i), "o\n");
  tmp.write("a/sub/f1.new.c", "n\n");
  tmp.write("c/sub/f3.new.c", "n\n");
  tmp.write("untracked.c", "u\n");
  tmp.write("c/staged.c", "s\n");
  repo.git({"add", "c/staged.c"});
  tmp.write("nested/q.c", "q\n");
  // With a repository of its own, this folder is reported by git as one entry, not by the files in
  // it.
  repo.git({"-C", (repo.dir() / "nested").string(), "init", "-q"});
  fs::create_symlink("root.c", repo.dir() / "link");
  PathList want;
  // These flags match the form of the tested list: single files instead of untracked folders, and
  // a rename as two paths.
  std::istringstream lines(repo.git({"status", "--porcelain", "-uall", "--no-renames"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 3) want.push_back(line.substr(3));
  }
  // The 500 deletions under "gone" alone reach 500, so the other changes must push the count past
  // it; this guards against comparing two nearly empty lists.
  ASSERT_GT(want.size(), 500u);
  auto r = open(repo.dir());
  const auto status = collect_status_entries(r.get());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(sorted(*status), sorted(want));
}

TEST(GitRepositoryAccess, WorkdirDiffKeepsTrackedChangesOnly) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"mod.c", "1\n"}, {"del.c", "d\n"}, {"same.c", "s\n"}}, "one", 1700000000);
  tmp.write("mod.c", "2\n");
  fs::remove(repo.dir() / "del.c");
  tmp.write("staged.c", "s\n");
  repo.git({"add", "staged.c"});
  tmp.write("untracked.c", "u\n");
  auto r = open(repo.dir());
  const auto diff = diff_workdir_against_ref(r.get(), "HEAD");
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  // A new file counts once it is in the index, even though the ref lacks it; the purely untracked
  // one stays out.
  EXPECT_EQ(sorted(*diff), (PathList{"del.c", "mod.c", "staged.c"}));
  // Unlike a blob read, where an unknown revision yields nothing, a diff against an unknown ref is
  // an error that quotes the ref.
  const auto bad = diff_workdir_against_ref(r.get(), "no-such-ref");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("cannot resolve ref 'no-such-ref': ")) << bad.error().message();
}

TEST(GitRepositoryAccess, MergeBaseDiffBothWaysAndUnrelatedHistories) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"base.c", "b\n"}}, "base", 1700000000);
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit_files({{"dir\\win.c", "t\n"}, {"topic.c", "t\n"}}, "topic", 1700000100);
  repo.git({"checkout", "-q", "main"});
  repo.commit_files({{"main.c", "m\n"}}, "main", 1700000200);
  auto r = open(repo.dir());
  // The comparison starts at the "base" commit where the branches part, so main.c, added on main
  // afterwards, is not shown as a deletion. The name given with a backslash must come back with a
  // slash.
  const auto topic = diff_refs_at_merge_base(r.get(), "main", "topic");
  ASSERT_TRUE(topic.ok()) << topic.error().message();
  EXPECT_EQ(sorted(*topic), (PathList{"dir/win.c", "topic.c"}));
  const auto back = diff_refs_at_merge_base(r.get(), "topic", "main");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, (PathList{"main.c"}));

  repo.git({"checkout", "-q", "--orphan", "lonely"});
  // An orphan branch starts with the previous index and files; clearing them leaves alone.c as the
  // new root commit's content.
  repo.git({"rm", "-rfq", "."});
  repo.commit_files({{"alone.c", "a\n"}}, "alone", 1700000300);
  const auto unrelated = diff_refs_at_merge_base(r.get(), "main", "lonely");
  ASSERT_FALSE(unrelated.ok());
  EXPECT_TRUE(unrelated.error().message().starts_with("cannot find merge base: ")) << unrelated.error().message();
  // With both refs unknown, the error names the first one, which pins the order in which they are
  // resolved.
  const auto both_bad = diff_refs_at_merge_base(r.get(), "x1", "x2");
  ASSERT_FALSE(both_bad.ok());
  EXPECT_TRUE(both_bad.error().message().starts_with("cannot resolve ref 'x1': ")) << both_bad.error().message();
}

}  // namespace
}  // namespace tessarin::git
