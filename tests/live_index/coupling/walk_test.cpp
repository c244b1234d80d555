/*
 * These tests cover the step that turns git history into weighted pairs of keys, before anything
 * is stored. They check the key texts and pair order by themselves, then walk real repositories to
 * see which commits are examined, which paths they contribute and which limits apply. The last two
 * tests go below file level: changed line ranges are mapped to the symbols around them, and those
 * symbols are paired with each other separately from the files.
 */
#include "live_index/coupling/walk.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kT = 1750000000;
constexpr std::int64_t kDay = 86400;

// The reference time is the only option set here, so the tests run with the default limits unless
// they change one.
CommitWalkOptions options(std::int64_t reference = kT) {
  CommitWalkOptions o;
  o.reference_ts = reference;
  return o;
}

// On failure it records the error and returns an empty walk, so the test can go on without
// unwrapping a failed result.
CommitWalk walk(const fs::path& root, const CommitWalkOptions& o = options()) {
  auto w = walk_commit_history(root.string(), o);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? std::move(*w) : CommitWalk{};
}

// The numbers are padded to three digits so that the names sort in the order they were made.
std::vector<std::string> files(int n, const std::string& dir) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}/f{:03}.c", dir, i));
  return out;
}

TEST(CouplingWalk, KeysPairsAndWeights) {
  // Only backslashes are rewritten. The next line shows that a leading ./ and a double slash stay
  // as they are.
  EXPECT_EQ(coupling_file_key("src\\net\\socket.c"), "file:src/net/socket.c");
  EXPECT_EQ(coupling_file_key("./a//b"), "file:./a//b");
  // A # inside the name is kept unescaped.
  EXPECT_EQ(symbol_coupling_key("src\\io\\reader.ts", "pa#rse", "method"), "symbol:src/io/reader.ts#pa#rse#method");
  std::vector<CommitEdge> edges;
  emit_key_pairs({"file:a.c", "file:b.c", "file:c.c"}, "id", 5, 1.0 / std::log2(4.0), edges);
  ASSERT_EQ(edges.size(), 6u);
  // Pairs come grouped by anchor, with the partners in key order inside each group. Other tests
  // rely on this when they pick edges by index.
  const std::pair<const char*, const char*> order[] = {{"file:a.c", "file:b.c"}, {"file:a.c", "file:c.c"},
                                                       {"file:b.c", "file:a.c"}, {"file:b.c", "file:c.c"},
                                                       {"file:c.c", "file:a.c"}, {"file:c.c", "file:b.c"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(edges[i].anchor_key, order[i].first);
    EXPECT_EQ(edges[i].partner_key, order[i].second);
    EXPECT_EQ(edges[i].shared_inc, 1);
    // An exact comparison works here because log2(4) is exactly 2.
    EXPECT_EQ(edges[i].base_weight, 0.5);
  }
  // The weights for two and for 200 paths: the largest and the smallest a commit that pairs can
  // have.
  EXPECT_EQ(1.0 / std::log2(3.0), 0.6309297535714575);
  EXPECT_EQ(1.0 / std::log2(201.0), 0.13070098600339122);
}

TEST(CouplingWalk, CommitShapesCapsAndWindow) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  // The list runs from oldest to newest, but the walk returns newest first. So commits[0] is
  // ids[5], the newest one that pairs anything.
  const auto ids = repo.import_commits({
      {{"old1.c", "old2.c"}, kT - 1095 * kDay - 1},  // one second before the cutoff
      {{"edge1.c", "edge2.c"}, kT - 1095 * kDay},    // exactly at the cutoff
      {files(201, "big"), kT - 50 * kDay},
      {files(200, "ok"), kT - 40 * kDay},
      {{"solo.c"}, kT - 30 * kDay},
      {{"x\\y.c", "b.bin", "a.c"}, kT - 20 * kDay},
      {{"a.c"}, kT + 5 * kDay, "future"},
  });
  const CommitWalk w = walk(repo.dir());
  ASSERT_EQ(w.head_oid, std::optional<std::string>(ids.back()));
  ASSERT_EQ(w.commits.size(), 4u);  // solo.c and the future one-change commit pair nothing
  EXPECT_EQ(w.commits[0].commit_oid, ids[5]);
  // Three keys give 3 * 2 edges.
  EXPECT_EQ(w.commits[0].edges.size(), 6u);
  EXPECT_EQ(w.commits[0].edges[0].anchor_key, "file:a.c");
  EXPECT_EQ(w.commits[0].edges[0].partner_key, "file:b.bin");
  // Each of the three anchors has two edges, so index 4 is the first edge of the third anchor. Its
  // backslash has become a slash.
  EXPECT_EQ(w.commits[0].edges[4].anchor_key, "file:x/y.c");
  EXPECT_TRUE(w.commits[1].included);
  EXPECT_EQ(w.commits[1].edges.size(), 200u * 199u);
  EXPECT_DOUBLE_EQ(w.commits[1].edges[0].base_weight, 1.0 / std::log2(201.0));
  // A commit over the limit stays in the result, marked and without edges, unlike a commit with a
  // single path, which is left out.
  EXPECT_TRUE(w.commits[2].oversized);
  EXPECT_FALSE(w.commits[2].included);
  EXPECT_TRUE(w.commits[2].edges.empty());
  // ids[0] is one second older than this commit and is missing, so the window includes its
  // boundary.
  EXPECT_EQ(w.commits[3].commit_oid, ids[1]);  // the cutoff itself is examined
  EXPECT_EQ(w.commits[3].commit_ts, kT - 1095 * kDay);

  auto capped = options();
  capped.max_commits = 2;  // the future commit and the three-file one
  // The cap counts commits examined, not commits returned: one of the two pairs nothing, which
  // leaves one.
  EXPECT_EQ(walk(repo.dir(), capped).commits.size(), 1u);
  // Zero means that no commits are examined, not that there is no limit. HEAD is read all the
  // same.
  capped.max_commits = 0;
  const CommitWalk none = walk(repo.dir(), capped);
  EXPECT_TRUE(none.commits.empty());
  EXPECT_TRUE(none.head_oid.has_value());
  // Seen from 5000 days later, even the newest commit is outside the window of 1095 days.
  EXPECT_TRUE(walk(repo.dir(), options(kT + 5000 * kDay)).commits.empty());
}

TEST(CouplingWalk, RepositoryShapes) {
  testkit::TempDir tmp;
  EXPECT_FALSE(walk_commit_history(tmp.path().string(), options()).ok());
  testkit::GitRepo repo(tmp.path() / "r");
  // A repository without commits is a successful walk with no HEAD, while the plain directory
  // above is an error.
  const CommitWalk unborn = walk(repo.dir());
  EXPECT_FALSE(unborn.head_oid.has_value());
  EXPECT_TRUE(unborn.commits.empty());

  std::vector<testkit::ImportCommit> history;
  for (int i = 0; i < 5; ++i) history.push_back({{"top.c", "sub/x.c", "sub/y.c"}, kT - (10 - i) * kDay});
  repo.import_commits(history);
  // A subfolder root keeps its own paths, relative to it.
  const CommitWalk sub = walk(repo.dir() / "sub");
  ASSERT_EQ(sub.commits.size(), 5u);
  // top.c lies outside the subfolder and drops out, so x.c and y.c make one pair in two
  // directions.
  EXPECT_EQ(sub.commits[0].edges.size(), 2u);
  EXPECT_EQ(sub.commits[0].edges[0].anchor_key, "file:x.c");

  testkit::ProcessOptions clone;
  clone.args = {"clone", "-q", "--depth", "3", "file://" + repo.dir().string(), (tmp.path() / "shallow").string()};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", clone).exit_code, 0);
  const CommitWalk shallow = walk(tmp.path() / "shallow");
  EXPECT_TRUE(shallow.head_oid.has_value());
  EXPECT_EQ(shallow.commits.size(), 2u);  // the boundary commit's parent is missing: no paths

  repo.git({"worktree", "add", "-q", (tmp.path() / "wt").string()});
  // In a linked worktree .git is a file that points to the main repository, and the walk has to
  // follow it. The new branch starts at the same HEAD, so it sees the same five commits.
  EXPECT_EQ(walk(tmp.path() / "wt").commits.size(), 5u);
}

// Builds a history with a merge, a rename and a file that turns into a symbolic link, to fix which
// paths each of them counts for.
TEST(CouplingWalk, MergesAndMovesAndTypeChanges) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"a.c", "a\n"}, {"b.c", "b\n"}}, "base", kT - 5 * kDay);
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit_files({{"t1.c", "1\n"}, {"t2.c", "2\n"}}, "topic", kT - 4 * kDay);
  repo.git({"checkout", "-q", "main"});
  repo.commit_files({{"m.c", "m\n"}, {"a.c", "a2\n"}}, "main", kT - 3 * kDay);
  // Both dates are set through the environment. Otherwise git would stamp the merge with the
  // current time, and its place in the order would change.
  const std::string date = fmt::format("@{} +0000", kT - 2 * kDay);
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", "topic"}, "",
           {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  // The rename counts for both names, the removed b.c and the added moved.c.
  repo.git({"mv", "b.c", "moved.c"});
  fs::remove(repo.dir() / "m.c");
  fs::create_symlink("a.c", repo.dir() / "m.c");  // a type change: deletion plus addition of one path
  repo.commit_files({{"a.c", "a3\n"}}, "move", kT - kDay);
  const CommitWalk w = walk(repo.dir());
  ASSERT_EQ(w.commits.size(), 5u);
  // Edges are grouped by anchor, so dropping repeated neighbours gives the list of keys in the
  // commit.
  const auto keys = [](const WalkedCommit& c) {
    std::vector<std::string> k;
    for (const auto& e : c.edges)
      if (k.empty() || k.back() != e.anchor_key) k.push_back(e.anchor_key);
    return k;
  };
  // m.c appears once, although its type change is both a deletion and an addition.
  EXPECT_EQ(keys(w.commits[0]), (std::vector<std::string>{"file:a.c", "file:b.c", "file:m.c", "file:moved.c"}));
  EXPECT_EQ(keys(w.commits[1]), (std::vector<std::string>{"file:t1.c", "file:t2.c"}));  // the merge's first-parent diff
}

// The numbers beside the source count from 0, but the hunks count lines from 1. In a hunk the last
// two numbers are the first new line and how many there are, so {0, 0, 3, 1} is the line marked 2.
TEST(CouplingSymbols, InnermostSymbolOfEachChangedLine) {
  const std::string src =
      "class Box {\n"                         // 0
      "  get() {\n"                           // 1
      "    return 1;\n"                       // 2
      "  }\n"                                 // 3
      "}\n"                                   // 4
      "\n"                                    // 5
      "function alpha() { return 2; }\n"      // 6
      "function alpha(x) { return x; }\n"     // 7
      "let beta = 3;\n";                      // 8
  // The names are sorted so that the expected lists don't depend on the order in which symbols are
  // found.
  const auto touched = [&](std::vector<HunkRange> hunks) {
    auto s = parse_blob_symbols(src, parsing::LanguageId::TypeScript, hunks);
    std::vector<std::string> out;
    for (auto& t : s) out.push_back(t.name + "#" + t.kind_label);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The changed line lies inside both Box and get, and only the inner one is reported.
  EXPECT_EQ(touched({{0, 0, 3, 1}}), (std::vector<std::string>{"get#method"}));
  EXPECT_EQ(touched({{0, 0, 6, 1}}), (std::vector<std::string>{}));         // the blank line between
  EXPECT_EQ(touched({{3, 2, 3, 0}}), (std::vector<std::string>{}));         // removal only
  EXPECT_EQ(touched({{0, 0, 7, 2}}), (std::vector<std::string>{"alpha#fn"}));  // overloads: one key
  EXPECT_EQ(touched({{0, 0, 9, 1}}), (std::vector<std::string>{"beta#var"}));
  // An empty text has no symbols, even when the hunk claims changed lines.
  EXPECT_TRUE(parse_blob_symbols("", parsing::LanguageId::Cpp, {{0, 0, 0, 5}}).empty());
}

TEST(CouplingSymbols, SymbolLevelWalkPairsSymbolsApartFromFiles) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"lib.c", "int one() {\n  return 1;\n}\n\nint two() {\n  return 2;\n}\n"}, {"n.json", "{}"}},
                    "base", kT - 3 * kDay);
  // Changes the body of both functions in one file, which gives two symbol keys but only one file
  // key.
  repo.commit_files({{"lib.c", "int one() {\n  return 10;\n}\n\nint two() {\n  return 20;\n}\n"}}, "both",
                    kT - 2 * kDay);
  auto o = options();
  o.symbol_level = true;
  const CommitWalk w = walk(repo.dir(), o);
  ASSERT_EQ(w.commits.size(), 2u);
  const auto& both = w.commits[0];
  ASSERT_EQ(both.edges.size(), 2u);  // one file key: no file pairs
  EXPECT_EQ(both.edges[0].anchor_key, "symbol:lib.c#one#fn");
  EXPECT_EQ(both.edges[0].partner_key, "symbol:lib.c#two#fn");
  // The weight follows from the two symbol keys, not from the single file.
  EXPECT_EQ(both.edges[0].base_weight, 0.6309297535714575);
  // The root commit pairs its two files, and its two functions; JSON gives no symbols.
  EXPECT_EQ(w.commits[1].edges.size(), 4u);
  EXPECT_EQ(walk(repo.dir()).commits.size(), 1u);  // without symbols the second commit pairs nothing
}

}  // namespace
}  // namespace tessarin::live_index
