// get_repo_map through its route over real repositories: the three levels,
// the estimate, the automatic level, the index-state answers, bad input, the
// token record and cut, and the file list and tree against git and tree(1).
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/read/get_repo_map.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Only the compact map is expected to end with this tip; the full and tree answers are compared
// whole and have none.
const std::string kTip =
    "\nTip: get_file_context (open one file) | search_symbols (find by name) | search_text (find text/patterns) | "
    "diff_symbols (review changes)";

// 70 bytes.
const std::string kLongPath = "src/" + std::string(63, 'l') + ".rs";

// The symbols add up to 2 + 3 + 1 + 1 + 1 = 8, and to 7 without main.go. The folder src2 is there
// to show that a path filter of "src" compares bytes and not folder names.
std::map<std::string, std::string> small_repo() {
  return {{"src/lib.rs", "pub struct Config;\npub fn load() {}\n"},
          {"src/util/more.rs", "fn a() {}\nfn b() {}\nfn c() {}\n"},
          {"src2/x.py", "def f():\n    pass\n"},
          {"main.go", "package main\nfunc main() {}\n"},
          {kLongPath, "fn long() {}\n"}};
}

// Each file holds one function, so file and symbol totals are equal. The files are spread over the
// folders d0 to d6.
std::map<std::string, std::string> many_files(int n) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) files[fmt::format("d{}/f{:03}.rs", i % 7, i)] = "fn x() {}\n";
  return files;
}

TEST(GetRepoMap, LevelsEstimatesAndScopes) {
  RepoServer s(small_repo());
  const std::string compact = s.text("get_repo_map", "{}");
  EXPECT_TRUE(compact.starts_with("Index: 5 files, 8 symbols  [Go: 1, Python: 1, Rust: 3]\n\n")) << compact;
  EXPECT_TRUE(compact.ends_with("\n  struct Config  (src/lib.rs)" + kTip)) << compact;
  // Only the exact words select the other levels.
  for (const char* args : {R"({"detail":"compact"})", R"({"detail":"FULL"})", R"({"detail":"Tree"})",
                           R"({"detail":""})", R"({"path":"src","depth":1})"})
    EXPECT_EQ(s.text("get_repo_map", args), compact) << args;

  // The 70-byte path is written whole; the others pad to the 50-byte cap.
  const std::string pad(50 - 10, ' ');
  // Rows come in byte order: "src/" sorts before "src2/" because a slash is a smaller byte than
  // the digit 2.
  const std::string full_src = "repo  (4 files, 7 symbols)\n"
                               "  src/lib.rs" + pad + " Rust         2 symbols\n"
                               "  " + kLongPath + " Rust         1 symbols\n"
                               "  src/util/more.rs" + std::string(50 - 16, ' ') + " Rust         3 symbols\n"
                               "  src2/x.py" + std::string(50 - 9, ' ') + " Python       1 symbols";
  // A full estimate is 30 tokens per listed file: 5 * 30 = 150, or 2 * 30 = 60 with max_files 2,
  // while files= stays the whole index. "FULL" is echoed but priced as compact, and a large
  // max_tokens does not switch the estimate to another level. The path column fits the printed
  // rows, with at least 20 bytes, so leaving out the long path narrows it. A max_files of 0 lists
  // nothing but keeps the totals, and the closing hint offers path= only when none was given.
  struct Row {
    const char* args;
    std::string want;
  } rows[] = {
      {R"({"estimate":"true"})", "Estimate for get_repo_map: ~500 tokens (detail=compact, files=5)"},
      {R"({"estimate":true,"max_tokens":100000})", "Estimate for get_repo_map: ~500 tokens (detail=compact, files=5)"},
      {R"({"estimate":true,"detail":"FULL"})", "Estimate for get_repo_map: ~500 tokens (detail=FULL, files=5)"},
      {R"({"estimate":true,"detail":"full"})", "Estimate for get_repo_map: ~150 tokens (detail=full, files=5)"},
      {R"({"estimate":true,"detail":"full","max_files":"2"})",
       "Estimate for get_repo_map: ~60 tokens (detail=full, files=5)"},
      {R"({"estimate":true,"detail":"tree"})", "Estimate for get_repo_map: ~50 tokens (detail=tree, files=5)"},
      // The path is a byte prefix: "src" keeps src2/.
      {R"({"detail":"full","path":"src"})", full_src},
      {R"({"detail":"full","path":"nowhere/"})", "repo  (0 files, 0 symbols)"},
      {R"({"detail":"full","path":"src","max_files":1})",
       "repo  (4 files, 7 symbols)\n  src/lib.rs           Rust         2 symbols\n\n... and 3 more files (increase "
       "max_files= to see more)"},
      {R"({"detail":"full","max_files":0})",
       "repo  (5 files, 8 symbols)\n\n... and 5 more files (use path= to scope or increase max_files=)"},
      {R"({"detail":"full","path":"src/util"})",
       "repo  (1 files, 3 symbols)\n  src/util/more.rs     Rust         3 symbols"},
      {R"({"detail":"tree","depth":0,"path":"src/util/"})",
       "more.rs [Rust]  (3 symbols)\n0 directories, 1 files, 3 symbols"},
      {R"({"detail":"tree","path":"gone"})", "No source files found under 'gone'"},
  };
  for (const auto& row : rows) EXPECT_EQ(s.text("get_repo_map", row.args), row.want) << row.args;

  // The depth is capped at 5; a string reads as its number.
  EXPECT_EQ(s.text("get_repo_map", R"({"detail":"tree","depth":9})"),
            s.text("get_repo_map", R"({"detail":"tree","depth":5})"));
  EXPECT_EQ(s.text("get_repo_map", R"({"detail":"tree","depth":"1"})"),
            s.text("get_repo_map", R"({"detail":"tree","depth":1})"));
  // Without this check, a tool that ignored the depth altogether would pass the two comparisons
  // above.
  EXPECT_NE(s.text("get_repo_map", R"({"detail":"tree","depth":1})"),
            s.text("get_repo_map", R"({"detail":"tree","depth":2})"));
}

// With no detail named, max_tokens picks the level: the full list if the budget covers its
// estimate, otherwise the compact map.
TEST(GetRepoMap, AutomaticLevelByBudget) {
  for (int n : {150, 300}) {
    SCOPED_TRACE(n);
    RepoServer s(many_files(n));
    // The default list stops at 200 files, so the bar is 150 * 30 = 4500 for the small repository
    // and 200 * 30 = 6000, not 9000, for the large one.
    const std::uint64_t boundary = std::min(n, 200) * 30;
    const std::string full = s.text("get_repo_map", fmt::format(R"({{"max_tokens":{}}})", boundary));
    EXPECT_TRUE(full.starts_with(fmt::format("repo  ({} files, {} symbols)\n", n, n))) << full.substr(0, 100);
    EXPECT_EQ(full, s.text("get_repo_map", fmt::format(R"({{"detail":"full","max_tokens":{}}})", boundary)));
    // The last line has no newline, so the newlines equal the rows below the header: 150. In the
    // cut list, 200 rows and the two newlines before the closing hint make 202.
    std::size_t lines = std::count(full.begin(), full.end(), '\n');
    if (n == 300) {
      EXPECT_TRUE(full.ends_with("\n\n... and 100 more files (use path= to scope or increase max_files=)")) << full;
      EXPECT_EQ(lines, 200u + 2u);
    } else {
      EXPECT_EQ(lines, 150u);
    }
    // One token below the bar is enough to fall back to the compact map.
    EXPECT_TRUE(s.text("get_repo_map", fmt::format(R"({{"max_tokens":{}}})", boundary - 1)).starts_with("Index: "));
    // A larger max_files raises the bar.
    EXPECT_TRUE(s.text("get_repo_map", fmt::format(R"({{"max_tokens":{},"max_files":400}})", boundary))
                    .starts_with(n == 300 ? "Index: " : "repo  ("));
  }
}

TEST(GetRepoMap, IndexStatesAndBadInput) {
  RepoServer s(small_repo());
  // A null want marks input that must be accepted: an unknown field is ignored, and a null detail
  // counts as not given. The number 4294967296 is 2 to the power 32, one more than 32 unsigned
  // bits can hold.
  struct Row {
    const char* args;
    const char* want;
  } bad[] = {
      {R"({"depth":"abc"})", "-32602 failed to deserialize parameters: invalid digit found in string"},
      {R"({"max_files":4294967296})",
       "-32602 failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
      {R"({"estimate":"yes"})",
       "-32602 failed to deserialize parameters: expected boolean or \"true\"/\"false\", got \"yes\""},
      {R"({"detail":5})", "-32602 failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {R"({"unknown":1,"detail":null})", nullptr},
  };
  for (const auto& row : bad) {
    std::string got = s.text("get_repo_map", row.args);
    if (row.want) {
      EXPECT_EQ(got, row.want) << row.args;
    } else {
      EXPECT_TRUE(got.starts_with("Index: 5 files")) << got;
    }
  }

  // From here on the server reports that it is loading, although its index is filled. That answer
  // must come before each level and before the estimate.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  for (const char* args : {"{}", R"({"estimate":true})", R"({"detail":"full"})", R"({"detail":"tree"})"})
    EXPECT_EQ(s.text("get_repo_map", args), "Index is loading... try again shortly.") << args;

  // No index loaded yet: every level and the estimate.
  RepoServer empty({});
  // The index is replaced by an empty one, because the state wanted is that of a server before any
  // folder was indexed.
  empty.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  for (const char* args : {"", "{}", R"({"estimate":true})", R"({"detail":"full"})", R"({"detail":"tree"})"})
    EXPECT_EQ(empty.text("get_repo_map", args), "Index not loaded. Call index_folder to index a directory.") << args;
  // These answers carry no map, so no tokens are recorded for them.
  EXPECT_EQ(empty.recorded_tokens("get_repo_map"), 0u);
}

// The record measures the map as it was rendered, before max_tokens shortens it, so both calls add
// the same amount.
TEST(GetRepoMap, RecordsTheUncutAnswerThenCuts) {
  RepoServer s(many_files(40));
  const std::string whole = s.text("get_repo_map", R"({"detail":"full"})");
  EXPECT_EQ(s.recorded_tokens("get_repo_map"), whole.size() / 4);
  const std::string cut = s.text("get_repo_map", R"({"detail":"full","max_tokens":50})");
  EXPECT_EQ(s.recorded_tokens("get_repo_map"), 2 * (whole.size() / 4));
  ASSERT_LT(cut.size(), whole.size());
  // The position of the marker is also the length of the map text that was kept before it.
  const std::size_t body = cut.find("\n[truncated]");
  ASSERT_NE(body, std::string::npos) << cut;
  // 50 tokens at 4 bytes each allow 200 bytes; the marker itself comes on top of that.
  EXPECT_LE(body, 200u);
  EXPECT_EQ(whole.substr(0, body), cut.substr(0, body));
  // The kept text ends with a newline of its own, so the cut falls between rows and never inside
  // one.
  EXPECT_EQ(whole[body - 1], '\n');
  // Early answers are neither recorded nor cut.
  s.text("get_repo_map", R"({"estimate":true,"max_tokens":1})");
  EXPECT_EQ(s.recorded_tokens("get_repo_map"), 2 * (whole.size() / 4));
}

// The flat list is the tracked files in byte order; the tree's totals are
// tree(1)'s over the same list.
TEST(GetRepoMap, ListAndTreeAgainstGitAndTree) {
  auto files = many_files(30);
  // This file lies six folders deep, below the depth cap of 5, yet the totals must include it and
  // its folders.
  files["a/b/c/d/e/f/deep.rs"] = "fn deep() {}\n";
  // These names test byte order: "Z" sorts before "_", which sorts before the small letters, and
  // "src-a.rs" comes before "src/" because a hyphen is a smaller byte than a slash.
  files["Z.rs"] = "fn z() {}\n";
  files["_u.py"] = "x = 1\n";
  files["src/tree_b.rs"] = "fn b() {}\n";
  files["src-a.rs"] = "fn a() {}\n";
  RepoServer s(files);
  testkit::ProcessOptions git_ls;
  // The options list tracked files and also untracked ones that are not ignored, so the comparison
  // does not depend on what has been committed.
  git_ls.args = {"-C", s.root().string(), "ls-files", "-co", "--exclude-standard"};
  git_ls.env = {{"LC_ALL", "C"}};
  auto listed = testkit::run_process(testkit::find_on_path("git"), git_ls);
  ASSERT_EQ(listed.exit_code, 0);
  std::vector<std::string> want;
  // Git ends each path with a newline, and the loop relies on that to step past the last one.
  for (std::size_t at = 0; at < listed.out.size();) {
    std::size_t nl = listed.out.find('\n', at);
    want.push_back(listed.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Git prints untracked and tracked files as separate groups; sorting merges them into one list
  // in byte order.
  std::sort(want.begin(), want.end());

  const std::string full = s.text("get_repo_map", R"({"detail":"full"})");
  std::vector<std::string> got;
  // The step of 3 skips the newline and the two-space indent, and the path ends at the first
  // space, so the names above must have none. The 35 files stay under the limit of 200, so no
  // closing hint is mistaken for a row.
  for (std::size_t at = full.find('\n'); at != std::string::npos;) {
    std::size_t end = full.find('\n', at + 1);
    std::string line = full.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    got.push_back(line.substr(0, line.find(' ')));
    at = end;
  }
  EXPECT_EQ(got, want);

  auto tree_exe = testkit::find_on_path("tree");
  // The skip comes after the comparison with git, so that part is checked even where tree is
  // missing.
  if (tree_exe.empty()) GTEST_SKIP() << "tree is not installed";
  testkit::ProcessOptions t;
  // With --fromfile and ".", tree reads the paths from standard input and does not look at the
  // disk.
  t.args = {"--fromfile", "."};
  for (const auto& p : want) t.stdin_data += p + "\n";
  auto drawn = testkit::run_process(tree_exe, t);
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  unsigned tree_dirs = 0, tree_files = 0;
  // The summary is the last paragraph of the output. The skipped word after "director" accepts
  // both the singular and the plural ending.
  ASSERT_EQ(std::sscanf(drawn.out.substr(drawn.out.rfind("\n\n") + 2).c_str(), "%u director%*s %u file", &tree_dirs,
                        &tree_files),
            2)
      << drawn.out;
  // The depth limits what is drawn, not what is counted, so both depths must give the same totals.
  for (const char* depth : {"1", "5"}) {
    const std::string tree = s.text("get_repo_map", fmt::format(R"({{"detail":"tree","depth":{}}})", depth));
    unsigned dirs = 0, count = 0;
    ASSERT_EQ(std::sscanf(tree.substr(tree.rfind('\n') + 1).c_str(), "%u directories, %u files", &dirs, &count), 2);
    // tree(1) counts the "." it draws the list under as a directory too.
    EXPECT_EQ(dirs + 1, tree_dirs) << depth;
    EXPECT_EQ(count, tree_files) << depth;
  }
}

}  // namespace
}  // namespace tessarin::tools
