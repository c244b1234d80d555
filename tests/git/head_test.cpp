/*
 * Checks, on temporary repositories, how the commit at HEAD is read and how the distance between
 * two commits is counted. Failures come back as error results whose message prefix tells a folder
 * without a repository from a branch without commits.
 */
#include "git/head.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

// One temporary folder passes through three states: no repository, a repository without commits,
// and a chain of two commits. The last read starts two folders below the work tree's top and must
// still find the repository above it.
TEST(ReadHeadCommitOid, MatchesGitAndNamesEachFailure) {
  testkit::TempDir tmp;
  const auto none = read_head_commit_oid(tmp.path());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("failed to open git repository: ")) << none.error().message();

  testkit::GitRepo repo(tmp.path() / "r");
  const auto unborn = read_head_commit_oid(repo.dir());
  ASSERT_FALSE(unborn.ok());
  EXPECT_TRUE(unborn.error().message().starts_with("cannot resolve HEAD: ")) << unborn.error().message();

  const auto ids = repo.commit_chain("main", 2);
  std::filesystem::create_directories(repo.dir() / "deep" / "er");
  const auto head = read_head_commit_oid(repo.dir() / "deep" / "er");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(*head, repo.head());
  EXPECT_EQ(*head, ids[1]);
}

TEST(HeadMoveSince, CountsUpToTheCap) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  const auto ids = repo.commit_chain("main", 8);
  // Gives -1 for no shared history; an error also gives -1 but fails the expectation first.
  const auto count = [&](const std::string& from, const std::string& to, std::uint32_t cap) -> std::int64_t {
    auto r = head_move_since(repo.dir(), from, to, cap);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || std::holds_alternative<NoSharedHistory>(*r)) return -1;
    return std::get<CommitsAhead>(*r).count;
  };
  EXPECT_EQ(count(ids[0], ids[7], 100), 7);
  EXPECT_EQ(count(ids[0], ids[7], 3), 3);
  EXPECT_EQ(count(ids[7], ids[0], 100), 0);
  EXPECT_EQ(count(std::string(40, '0'), ids[0], 100), -1);
  EXPECT_FALSE(head_move_since(tmp.path() / "missing", ids[0], ids[1], 10).ok());
  EXPECT_FALSE(head_move_since(repo.dir(), ids[0], std::string(40, 'f'), 10).ok());
}

}  // namespace
}  // namespace tessarin::git
