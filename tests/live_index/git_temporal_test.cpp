/*
 * Checks the change statistics computed from a repository's recent history, such as commit counts,
 * owners, files that change together and churn, and the background job that publishes them. Most
 * tests script commits at times relative to a fixed clock and hand that same clock to the
 * computation, so ages and window limits come out exact. The job tests swap in stub computations
 * and poll the shared index until the wanted state appears. The swapped function and libgit2's
 * limits outlast a single call, so the tests that set them put them back at the end.
 */
#include "live_index/relations/git_temporal.h"

#include <gtest/gtest.h>

#include <git2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
// The fixed clock, in Unix seconds. Commits are dated relative to it and it is passed in as the
// current time, so results do not depend on the day the tests run.
constexpr std::int64_t kNow = 1750000000;
constexpr std::int64_t kDay = 86400;

// Looks up a path that is expected to be there. A missing one fails the test but still returns a
// valid empty history, so the checks that follow do not dereference end(). The result refers into
// idx, which has to outlive it.
const FileHistory& file(const GitTemporalIndex& idx, const std::string& path) {
  static const FileHistory none;
  auto it = idx.files.find(path);
  EXPECT_NE(it, idx.files.end()) << path;
  return it == idx.files.end() ? none : it->second;
}

using ScriptCommit = testkit::ImportCommit;

void import_history(const testkit::GitRepo& repo, const std::vector<ScriptCommit>& commits) {
  repo.import_commits(commits);
}

TEST(GitTemporal, ScriptedHistoryGivesExactFigures) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"a.c", "1\n"}, {"b.c", "1\n"}, {"c.c", "1\n"}}, "three files", kNow - 3 * kDay);
  repo.commit_files({{"a.c", "2\n"}, {"b.c", "2\n"}}, "pair", kNow - 2 * kDay);
  // The commit below uses -a, which picks up tracked files alone, so the files have to be in the
  // index first.
  repo.git({"add", "-A"});
  tmp.write("a.c", "3\n");
  tmp.write("b.c", "3\n");
  // Made with git itself to get a CRLF after the subject and a time zone with a half hour. The
  // summary must end before the carriage return, and the date must be shown in the commit's own
  // offset.
  repo.git({"commit", "-qam", "newest pair\r\nbody"}, "",
           {{"GIT_AUTHOR_DATE", fmt::format("@{} +0130", kNow - kDay)},
            {"GIT_COMMITTER_DATE", fmt::format("@{} +0130", kNow - kDay)}});

  const GitTemporalIndex idx = compute_git_temporal_index_at(repo.dir(), kNow);
  ASSERT_EQ(idx.state.kind, GitTemporalState::Kind::Ready) << idx.state.reason;
  EXPECT_EQ(idx.commits_analyzed, 3u);
  EXPECT_EQ(idx.window_days, 90u);
  ASSERT_EQ(idx.files.size(), 3u);

  const FileHistory& a = file(idx, "a.c");
  EXPECT_EQ(a.commit_count, 3u);
  EXPECT_EQ(a.last_commit->summary, "newest pair");
  EXPECT_EQ(a.last_commit->short_id, repo.head().substr(0, 7));
  EXPECT_DOUBLE_EQ(a.last_commit->age_days, 1.0);
  // 2025-06-14T15:06:40Z, shown at +01:30.
  EXPECT_EQ(a.last_commit->date, "2025-06-14T16:36:40+01:30");
  ASSERT_EQ(a.ownership.size(), 1u);
  EXPECT_EQ(a.ownership[0].author, "t");
  EXPECT_EQ(a.ownership[0].commits, 3u);
  EXPECT_FLOAT_EQ(a.ownership[0].percent, 100.0f);
  ASSERT_EQ(a.co_changes.size(), 1u);
  EXPECT_EQ(a.co_changes[0].path, "b.c");
  // Shared commits divided by the commits that touch either file: 3 / (3 + 3 - 3) = 1.
  EXPECT_FLOAT_EQ(a.co_changes[0].jaccard, 1.0f);
  EXPECT_EQ(a.co_changes[0].shared_commits, 3u);
  ASSERT_EQ(a.weak_co_changes.size(), 1u);
  EXPECT_EQ(a.weak_co_changes[0].path, "c.c");
  // For a.c and c.c, one shared commit out of 3 + 1 - 1 = 3.
  EXPECT_FLOAT_EQ(a.weak_co_changes[0].jaccard, 1.0f / 3.0f);
  EXPECT_EQ(a.weak_co_changes[0].shared_commits, 1u);

  const FileHistory& c = file(idx, "c.c");
  EXPECT_EQ(c.commit_count, 1u);
  EXPECT_TRUE(c.co_changes.empty());  // one shared commit is never strong, even at Jaccard 1/3
  EXPECT_EQ(c.weak_co_changes.size(), 2u);
  EXPECT_FLOAT_EQ(c.churn_score, 0.0f);
  EXPECT_EQ(c.last_commit->summary, "three files");
  // a.c and b.c have the same commits, yet one scores 1.0 and the other 0.5. The score is a file's
  // place in the churn order, spread evenly from 0 to 1, and which of the two comes first is left
  // open here.
  EXPECT_FLOAT_EQ(std::max(a.churn_score, file(idx, "b.c").churn_score), 1.0f);
  EXPECT_FLOAT_EQ(std::min(a.churn_score, file(idx, "b.c").churn_score), 0.5f);

  // A pair is listed once for the whole index, and just when it is strong, so the pairs with c.c
  // are not in it.
  ASSERT_EQ(idx.co_change_pairs.size(), 1u);
  EXPECT_EQ(idx.co_change_pairs[0].path_a, "a.c");
  EXPECT_EQ(idx.co_change_pairs[0].path_b, "b.c");
  EXPECT_FLOAT_EQ(idx.co_change_pairs[0].jaccard, 1.0f);
  // Hotspots are ordered from the highest churn down, so c.c with score 0 comes last.
  ASSERT_EQ(idx.hotspots.size(), 3u);
  EXPECT_FLOAT_EQ(idx.hotspots[0].churn_score, 1.0f);
  EXPECT_EQ(idx.hotspots[2].path, "c.c");
}

// Puts commits on both sides of each limit: the age window, the number of paths that still form
// pairs, and the summary length. It adds an author name that is not UTF-8 and a commit dated in
// the future.
TEST(GitTemporal, CommitShapesAtTheirLimits) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  // 50 paths in a commit still form pairs and 51 do not, so these two lists sit on either side of
  // the limit.
  std::vector<std::string> fifty_one, fifty;
  for (int i = 0; i < 51; ++i) fifty_one.push_back(fmt::format("wide/f{:02}.c", i));
  for (int i = 0; i < 50; ++i) fifty.push_back(fmt::format("half/f{:02}.c", i));
  // The second summary is one character over the limit, and ends in two-byte characters that a
  // careless cut could split.
  const std::string s72(72, 'x'), s73 = std::string(70, 'y') + "\xC3\xA9\xC3\xA9\xC3\xA9";
  import_history(repo, {
                           {{"old.c", "a.c"}, kNow - 91 * kDay, "too old"},
                           {fifty_one, kNow - 10 * kDay, "wide"},
                           {fifty, kNow - 9 * kDay, "half"},
                           {{"s72.c"}, kNow - 8 * kDay, s72},
                           {{"s73.c"}, kNow - 7 * kDay, s73},
                           {{"bad.c", "a.c"}, kNow - 6 * kDay, "bad author", "\xFF\xFEname"},
                           {{"future.c"}, kNow + 5 * kDay, "from the future"},
                       });
  const GitTemporalIndex idx = compute_git_temporal_index_at(repo.dir(), kNow);
  ASSERT_EQ(idx.state.kind, GitTemporalState::Kind::Ready) << idx.state.reason;
  EXPECT_EQ(idx.commits_analyzed, 6u);  // the 91-day-old commit ends the walk
  EXPECT_FALSE(idx.files.contains("old.c"));
  // A commit too wide to form pairs still counts for each of its files.
  EXPECT_EQ(file(idx, "wide/f00.c").commit_count, 1u);
  EXPECT_TRUE(file(idx, "wide/f00.c").weak_co_changes.empty());  // 51 paths add no pairs
  // f00.c shares its commit with 49 others, but one shared commit makes weak partners, and at most
  // three of those are listed.
  EXPECT_EQ(file(idx, "half/f00.c").weak_co_changes.size(), 3u);   // 50 paths do
  EXPECT_EQ(file(idx, "s72.c").last_commit->summary, s72);
  // 73 characters are cut to 69 plus three dots, which makes 72 again; the 72-character summary
  // above stays whole.
  EXPECT_EQ(file(idx, "s73.c").last_commit->summary, std::string(69, 'y') + "...");
  EXPECT_EQ(file(idx, "bad.c").ownership.at(0).author, "unknown");
  // The commit lies five days after the clock, and its age is held at zero instead of going
  // negative.
  EXPECT_DOUBLE_EQ(file(idx, "future.c").last_commit->age_days, 0.0);
  EXPECT_FLOAT_EQ(file(idx, "future.c").churn_score, 1.0f);  // weight 1.0 beats every older commit
  // a.c only changed in the commit that the window left out and the bad-author one.
  EXPECT_EQ(file(idx, "a.c").commit_count, 1u);
}

// What the index keeps per file is what it shows: the few partners and
// owners a file lists hold no room for the many it gathered on the way (a
// file of a 50-path commit gathers 49), and the files a commit touched last
// share that commit's one summary.
TEST(GitTemporal, FilesKeepOnlyTheirListedPartnersAndShareTheirLastCommit) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(fmt::format("half/f{:02}.c", i));
  // One commit of 50 files, then eight commits by eight authors that all touch owned.c, each with
  // a companion file of its own.
  std::vector<ScriptCommit> commits{{fifty, kNow - 9 * kDay, "half"}};
  for (int i = 0; i < 8; ++i) {
    commits.push_back({{"owned.c", fmt::format("o{}.c", i)}, kNow - (8 - i) * kDay, "own", fmt::format("a{}", i)});
  }
  import_history(repo, commits);
  const GitTemporalIndex idx = compute_git_temporal_index_at(repo.dir(), kNow);
  ASSERT_EQ(idx.state.kind, GitTemporalState::Kind::Ready) << idx.state.reason;
  for (const auto& [path, h] : idx.files) {
    // Shortening a vector leaves its capacity alone, so equality here shows that the room for
    // dropped entries was given back. Without that, each file of the 50-path commit could hold on
    // to space for 49 partners.
    EXPECT_EQ(h.co_changes.capacity(), h.co_changes.size()) << path;
    EXPECT_EQ(h.weak_co_changes.capacity(), h.weak_co_changes.size()) << path;
    EXPECT_EQ(h.ownership.capacity(), h.ownership.size()) << path;
  }
  EXPECT_EQ(file(idx, "half/f00.c").weak_co_changes.size(), 3u);
  EXPECT_EQ(file(idx, "owned.c").ownership.size(), 5u);  // eight authors, five listed
  // Compares addresses, not contents: both files must point at one commit record rather than at
  // equal copies.
  EXPECT_EQ(&*file(idx, "half/f00.c").last_commit, &*file(idx, "half/f49.c").last_commit);
  EXPECT_EQ(file(idx, "half/f49.c").last_commit->summary, "half");
  EXPECT_NE(&*file(idx, "half/f00.c").last_commit, &*file(idx, "owned.c").last_commit);
  // An unset last commit reads as an empty one.
  EXPECT_EQ(FileHistory{}.last_commit->summary, "");
}

// Lets git itself supply the expected counts for a history with two merges of the same branch,
// then checks the commit cap on a second repository.
TEST(GitTemporal, MergesCountNothingAsGitLogNoMergesAndTheCapIsFiveHundred) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"base.c", "b\n"}, {"README.md", "r0\n"}}, "base", kNow - 9 * kDay);
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit_files({{"topic.c", "t\n"}, {"topic2.c", "t\n"}}, "topic", kNow - 8 * kDay);
  repo.commit_files({{"README.md", "r0\ntopic\n"}}, "topic readme", kNow - 7 * kDay);
  repo.git({"checkout", "-q", "main"});
  // main adds a line above r0 and topic added one below it, so the merge has changes from both
  // sides to README.md.
  repo.commit_files({{"main.c", "m\n"}, {"README.md", "main\nr0\n"}}, "main", kNow - 6 * kDay);
  // --no-ff forces a merge commit. Both dates are set because git would otherwise use the real
  // time, which has no relation to the fixed clock.
  const auto merge = [&](const std::string& branch, std::int64_t at) {
    const std::string date = fmt::format("@{} +0000", at);
    repo.git({"merge", "-q", "--no-ff", "-m", "merge " + branch, branch}, "",
             {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  };
  merge("topic", kNow - 5 * kDay);
  // A second round: the merged branch goes on, main merges it again.
  repo.git({"checkout", "-q", "topic"});
  repo.commit_files({{"topic.c", "t2\n"}, {"topic2.c", "t2\n"}}, "topic again", kNow - 4 * kDay);
  repo.git({"checkout", "-q", "main"});
  repo.commit_files({{"README.md", "main\nr0\ntopic\nmore\n"}}, "main readme", kNow - 3 * kDay);
  merge("topic", kNow - 2 * kDay);

  const GitTemporalIndex idx = compute_git_temporal_index_at(repo.dir(), kNow);
  ASSERT_EQ(idx.state.kind, GitTemporalState::Kind::Ready) << idx.state.reason;
  for (const std::string path : {"README.md", "base.c", "main.c", "topic.c", "topic2.c"}) {
    const std::string log = repo.git({"log", "--no-merges", "--format=%H", "--", path});
    // The ids come one per line without a newline after the last, so two ids contain one newline
    // and count as 2, while empty output counts as 0.
    const auto expected = static_cast<std::uint32_t>(std::count(log.begin(), log.end(), '\n') + (log.empty() ? 0 : 1));
    EXPECT_EQ(file(idx, path).commit_count, expected) << path;
  }
  // The commits "base", "topic readme", "main" and "main readme" touch it; the two merges add
  // nothing.
  EXPECT_EQ(file(idx, "README.md").commit_count, 4u);
  // The two files share two commits, enough for a strong partner where a single one is not.
  EXPECT_EQ(file(idx, "topic.c").co_changes.at(0).path, "topic2.c");

  testkit::GitRepo many(tmp.path() / "many");
  std::vector<ScriptCommit> commits;
  // The 600 commits are a minute apart and start 80 days back, so they all lie inside the 90-day
  // window and the cap alone limits the walk.
  for (int i = 0; i < 600; ++i) commits.push_back({{fmt::format("f{}.c", i % 7)}, kNow - 80 * kDay + i * 60});
  import_history(many, commits);
  const GitTemporalIndex big = compute_git_temporal_index_at(many.dir(), kNow);
  ASSERT_EQ(big.state.kind, GitTemporalState::Kind::Ready) << big.state.reason;
  EXPECT_EQ(big.commits_analyzed, 500u);
  std::uint32_t total = 0;
  for (const auto& [p, h] : big.files) total += h.commit_count;
  // Each commit touches one file, so the per-file counts must add up to the number of commits
  // analyzed.
  EXPECT_EQ(total, 500u);
}

// A repository that cannot be opened or has no commits gives an Unavailable record with a reason.
// One whose commits are all too old is no failure: it is Ready and empty.
TEST(GitTemporal, FailuresAreEmptyUnavailableRecords) {
  testkit::TempDir tmp;
  const GitTemporalIndex outside = compute_git_temporal_index_at(tmp.path(), kNow);
  EXPECT_EQ(outside.state.kind, GitTemporalState::Kind::Unavailable);
  EXPECT_TRUE(outside.state.reason.starts_with("failed to open git repository: ")) << outside.state.reason;
  EXPECT_EQ(outside.commits_analyzed, 0u);
  EXPECT_EQ(outside.window_days, 90u);
  EXPECT_EQ(outside.compute_duration.count(), 0);

  testkit::GitRepo repo(tmp.path() / "r");
  // HEAD names a branch without a commit here, so the walk has nowhere to start.
  const GitTemporalIndex unborn = compute_git_temporal_index_at(repo.dir(), kNow);
  EXPECT_EQ(unborn.state.kind, GitTemporalState::Kind::Unavailable);
  EXPECT_TRUE(unborn.state.reason.starts_with("cannot push HEAD: ")) << unborn.state.reason;

  repo.commit_files({{"a.c", "a\n"}}, "old", kNow - 200 * kDay);
  const GitTemporalIndex old = compute_git_temporal_index_at(repo.dir(), kNow);
  EXPECT_EQ(old.state.kind, GitTemporalState::Kind::Ready);
  EXPECT_EQ(old.commits_analyzed, 0u);
  EXPECT_TRUE(old.files.empty() && old.hotspots.empty() && old.co_change_pairs.empty());
}

// Three roots that are not a plain full checkout: a clone with cut history, a folder inside the
// repository and a linked worktree.
TEST(GitTemporal, ShallowCloneSubfolderAndWorktreeRoots) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path() / "origin");
  for (int i = 0; i < 5; ++i)
    repo.commit_files({{"top.c", fmt::format("{}\n", i)}, {"sub/x.c", fmt::format("{}\n", i)}, {"sub/y.c", "y\n"}},
                      fmt::format("c{}", i), kNow - (10 - i) * kDay);

  testkit::ProcessOptions clone;
  clone.args = {"clone", "-q", "--depth", "3", "file://" + repo.dir().string(), (tmp.path() / "shallow").string()};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", clone).exit_code, 0);
  const GitTemporalIndex shallow = compute_git_temporal_index_at(tmp.path() / "shallow", kNow);
  ASSERT_EQ(shallow.state.kind, GitTemporalState::Kind::Ready) << shallow.state.reason;
  EXPECT_EQ(shallow.commits_analyzed, 3u);
  // The boundary commit's parent is missing: it adds no paths, so sub/y.c
  // (unchanged since the first commit) is not there.
  EXPECT_EQ(file(shallow, "top.c").commit_count, 2u);
  EXPECT_FALSE(shallow.files.contains("sub/y.c"));

  // With a subfolder as root, paths are relative to it and top.c is left out, yet all 5 commits
  // are still walked and counted.
  const GitTemporalIndex sub = compute_git_temporal_index_at(repo.dir() / "sub", kNow);
  ASSERT_EQ(sub.state.kind, GitTemporalState::Kind::Ready) << sub.state.reason;
  EXPECT_EQ(sub.commits_analyzed, 5u);
  ASSERT_EQ(sub.files.size(), 2u);
  EXPECT_EQ(file(sub, "x.c").commit_count, 5u);
  // Its content is the same in all five commits, so just the first one changes it.
  EXPECT_EQ(file(sub, "y.c").commit_count, 1u);

  repo.git({"worktree", "add", "-q", (tmp.path() / "wt").string()});
  // In a linked worktree .git is a file that points to the main repository, and the history has to
  // be found through it.
  const GitTemporalIndex wt = compute_git_temporal_index_at(tmp.path() / "wt", kNow);
  ASSERT_EQ(wt.state.kind, GitTemporalState::Kind::Ready) << wt.state.reason;
  EXPECT_EQ(file(wt, "sub/x.c").commit_count, 5u);
}

// The library's limits a pass lowers: its object cache and its pack windows.
struct LibraryLimits {
  // The types follow what libgit2 reads for each option, signed for the cache and unsigned for the
  // windows. The option call is variadic, so the compiler would not convert a wrong type.
  ssize_t cache_max = 0;
  std::size_t window = 0;
  std::size_t mapped = 0;
  bool operator==(const LibraryLimits&) const = default;
};

LibraryLimits library_limits() {
  LibraryLimits l;
  ssize_t used = 0;
  // This option reports the memory in use along with the maximum; just the maximum is kept.
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &used, &l.cache_max), 0);
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &l.window), 0);
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &l.mapped), 0);
  return l;
}

void set_library_limits(const LibraryLimits& l) {
  (void)git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, l.cache_max);
  (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, l.window);
  (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, l.mapped);
}

// A pack of trees several times the pass's mapped limit, read through
// windows that close as the walk moves on: the figures are the history's,
// and the limits the process had (the library's own or smaller ones set
// before) are the ones it has after.
TEST(GitTemporal, APackLargerThanThePassWindowsGivesExactFiguresAndItsLimitsComeBack) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  // The root commit adds 5000 files and each later commit changes two, so each commit brings a new
  // large tree.
  constexpr int kFiles = 5000, kCommits = 60;
  std::vector<ScriptCommit> script;
  ScriptCommit root;
  for (int i = 0; i < kFiles; ++i) root.files.push_back(fmt::format("src/file_with_a_long_name_{:04}.c", i));
  root.time = kNow - 80 * kDay;
  script.push_back(root);
  for (int k = 0; k < kCommits; ++k) {
    ScriptCommit c;
    // Commit k changes files 2k and 2k + 1. Files 0 to 119 thus have two commits, and the rest
    // have the root commit alone.
    c.files = {fmt::format("src/file_with_a_long_name_{:04}.c", 2 * k),
               fmt::format("src/file_with_a_long_name_{:04}.c", 2 * k + 1)};
    // Runs from 70 days ago to 11, after the root commit and inside the window.
    c.time = kNow - (70 - k) * kDay;
    script.push_back(c);
  }
  import_history(repo, script);
  // Every tree whole, none a delta of another: their ids alone are 6 MiB.
  repo.git({"repack", "-a", "-d", "-q", "-F", "--window=0"});
  std::uintmax_t pack_bytes = 0;
  for (const auto& e : fs::directory_iterator(repo.dir() / ".git/objects/pack"))
    if (e.path().extension() == ".pack") pack_bytes += fs::file_size(e.path());
  // Guards the setup: with a small pack the test would pass without the windows ever having to
  // close.
  ASSERT_GT(pack_bytes, std::uintmax_t{5} << 20);

  const LibraryLimits found = library_limits();
  struct Case {
    const char* name;
    LibraryLimits before;
  };
  const Case cases[] = {
      {"the library's own", found},
      {"smaller ones set before", {ssize_t{1} << 20, std::size_t{64} << 10, std::size_t{1} << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case starts below the library's own values, so restoring fixed defaults instead
    // of the values found would fail the check after the pass.
    set_library_limits(c.before);
    const GitTemporalIndex idx = compute_git_temporal_index_at(repo.dir(), kNow);
    EXPECT_EQ(library_limits(), c.before);
    ASSERT_EQ(idx.state.kind, GitTemporalState::Kind::Ready) << idx.state.reason;
    EXPECT_EQ(idx.commits_analyzed, static_cast<std::uint32_t>(kCommits + 1));
    ASSERT_EQ(idx.files.size(), static_cast<std::size_t>(kFiles));
    // Every seventh file is sampled, which reaches both the files with two commits and those with
    // one.
    for (int i = 0; i < kFiles; i += 7) {
      const FileHistory& f = file(idx, fmt::format("src/file_with_a_long_name_{:04}.c", i));
      EXPECT_EQ(f.commit_count, i < 2 * kCommits ? 2u : 1u) << i;
    }
    // The two files of a commit share it alone (the root names too many
    // paths to pair them): a weak partner.
    const FileHistory& first = file(idx, "src/file_with_a_long_name_0000.c");
    ASSERT_EQ(first.weak_co_changes.size(), 1u);
    EXPECT_EQ(first.weak_co_changes[0].path, "src/file_with_a_long_name_0001.c");
  }
  // The limits belong to the process, so the first values are put back for the tests that follow.
  set_library_limits(found);
}

// Units are chosen from the unrounded days and the number is rounded after that: 6.5 days is still
// under a week and reads "7d ago", 10.5 / 7 = 1.5 gives "2w ago", and 45 / 30 = 1.5 gives "2mo
// ago". NaN counts as 0 months, and a huge age stops at the largest 32-bit number.
TEST(GitTemporal, RelativeAgeLabels) {
  const std::pair<double, const char*> cases[] = {
      {-0.5, "just now"}, {0, "today"},     {0.99, "today"},    {1, "1d ago"},     {6.5, "7d ago"},
      {7, "1w ago"},      {10.5, "2w ago"}, {29.9, "4w ago"},   {30, "1mo ago"},   {44.9, "1mo ago"},
      {45, "2mo ago"},    {400, "13mo ago"}, {NAN, "0mo ago"},  {1e30, "4294967295mo ago"},
  };
  for (auto [days, label] : cases) EXPECT_EQ(format_relative_age(days), label) << days;
}

// The background start and its publication.
std::shared_ptr<const GitTemporalIndex> wait_for(const SharedIndex& shared, GitTemporalState::Kind kind) {
  // Polls for about ten seconds at most. On a timeout the caller gets whatever state is there, so
  // its own assertion can print the reason.
  for (int i = 0; i < 1000; ++i) {
    auto r = load_git_temporal_state(shared);
    if (r->state.kind == kind) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return load_git_temporal_state(shared);
}

// A stub result; the count of 7 tells it apart from an empty record.
GitTemporalIndex ready_record(const fs::path&) {
  auto r = GitTemporalIndex::empty({GitTemporalState::Kind::Ready, {}});
  r.commits_analyzed = 7;
  return r;
}
// The quotes in the message test that the published reason escapes them.
GitTemporalIndex throwing_record(const fs::path&) { throw std::runtime_error("boom \"quoted\""); }

// Runs the job through its outcomes on one index, each step starting from the state the last one
// left: no runtime, a failure, a success, then a failure while good statistics are in place.
TEST(GitTemporalJob, StartPublishesComputingThenTheResultAndKeepsReadyOnPanic) {
  auto shared = new_shared_index(new_empty_live_index());
  start_git_temporal_computation(shared, "/nowhere", 0);  // no runtime: nothing happens
  EXPECT_EQ(load_git_temporal_state(*shared)->state.kind, GitTemporalState::Kind::Pending);

  // Starts have an effect from here on. It is declared after the shared index and so is destroyed
  // before it.
  runtime::Runtime rt(2);
  set_git_temporal_compute_for_testing(&throwing_record);
  start_git_temporal_computation(shared, "/nowhere", 0);
  auto failed = wait_for(*shared, GitTemporalState::Kind::Unavailable);
  ASSERT_EQ(failed->state.kind, GitTemporalState::Kind::Unavailable);
  EXPECT_TRUE(failed->state.reason.starts_with("computation panicked: task ")) << failed->state.reason;
  EXPECT_TRUE(failed->state.reason.ends_with(" panicked with message \"boom \\\"quoted\\\"\"")) << failed->state.reason;

  set_git_temporal_compute_for_testing(&ready_record);
  start_git_temporal_computation(shared, "/nowhere", 0);
  EXPECT_EQ(wait_for(*shared, GitTemporalState::Kind::Ready)->commits_analyzed, 7u);

  // A panic while Ready statistics are served leaves them in place.
  set_git_temporal_compute_for_testing(&throwing_record);
  start_git_temporal_computation(shared, "/nowhere", 0);
  EXPECT_EQ(load_git_temporal_state(*shared)->state.kind, GitTemporalState::Kind::Ready);  // no Computing record
  // The state is Ready already, so polling for it would return at once. The fixed pause gives the
  // failing job time to finish before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(load_git_temporal_state(*shared)->commits_analyzed, 7u);

  // A stale generation publishes nothing and counts its rejections.
  auto fresh = new_shared_index(new_empty_live_index());
  set_git_temporal_compute_for_testing(&ready_record);
  // The index is not at generation 5, so whatever this job tries to publish is turned down.
  start_git_temporal_computation(fresh, "/nowhere", 5);
  for (int i = 0; i < 500 && fresh->stale_rejections.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fresh->stale_rejections.load(), 2u);  // the Computing record and the result
  EXPECT_EQ(load_git_temporal_state(*fresh)->state.kind, GitTemporalState::Kind::Pending);
  // Passing null brings the real computation back, which the next test needs.
  set_git_temporal_compute_for_testing(nullptr);
}

TEST(GitTemporalJob, RealComputationPublishesReady) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  // The job takes no clock of its own choosing from the caller, so the commit is dated from the
  // real time to fall inside the window.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  repo.commit_files({{"a.c", "a\n"}, {"b.c", "b\n"}}, "one", now - kDay);
  auto shared = new_shared_index(new_empty_live_index());
  runtime::Runtime rt(2);
  // Passes the index's current generation; with another one the result would be rejected as stale
  // and the wait below would run out.
  start_git_temporal_computation(shared, repo.dir(), shared->project_generation.load());
  auto ready = wait_for(*shared, GitTemporalState::Kind::Ready);
  ASSERT_EQ(ready->state.kind, GitTemporalState::Kind::Ready) << ready->state.reason;
  EXPECT_EQ(ready->commits_analyzed, 1u);
  EXPECT_EQ(ready->files.size(), 2u);
}

}  // namespace
}  // namespace tessarin::live_index
