// diff_symbols on real repositories: its ranges against git's three-dot
// diff (a merge and a criss-cross merge), the answer, its failures and cut.
#include <gtest/gtest.h>

#include "tools/change/change_fixture.h"
#include "tools/core/language_filter.h"

namespace tessarin::tools {
namespace {

// Commits here are dated at fixed steps after this second, rising in the order they are made, so
// the history that git walks does not depend on the clock or on two commits landing in the same
// second.
constexpr std::int64_t kT0 = 1700000000;

// Returns the environment that pins both dates of a commit, since git otherwise takes the current
// time for them. The "@" form is read as plain epoch seconds: 1700000030 becomes "@1700000030
// +0000".
std::map<std::string, std::string> dated(std::int64_t t) {
  const std::string d = fmt::format("@{} +0000", t);
  return {{"GIT_AUTHOR_DATE", d}, {"GIT_COMMITTER_DATE", d}};
}

// Makes a real merge commit even where git could fast-forward, and --no-edit keeps git from
// opening an editor for the message. The date has to come in through the environment because git
// itself creates the commit.
void merge(ChangeServer& s, const std::string& what, std::int64_t t) {
  s.git().git({"merge", "-q", "--no-ff", "--no-edit", what}, "", dated(t));
}

// main and feat part after the first commit; feat merges main once.
void make_branches(ChangeServer& s) {
  s.git().commit_files({{"src/a.rs", "pub fn a() {}\n"}, {"src/b.py", "def b():\n    pass\n"}, {"README.md", "# R\n"}},
                       "first", kT0);
  s.git().git({"checkout", "-q", "-b", "feat"});
  // Changes the body of a and adds a2 and c: the symbol changes that the expected answers below
  // count.
  s.git().commit_files({{"src/a.rs", "pub fn a() { 1; }\npub fn a2() {}\n"}, {"src/c.rs", "fn c() {}\n"}}, "f1",
                       kT0 + 10);
  s.git().git({"checkout", "-q", "main"});
  // Only main touches README.md and src/b.py here, so after the merge into feat they belong to
  // both sides.
  s.git().commit_files({{"README.md", "# R2\n"}, {"src/b.py", "def b():\n    return 1\n"}}, "m1", kT0 + 20);
  s.git().git({"checkout", "-q", "feat"});
  // Moves the merge base of main and feat from "first" up to "m1". From then on main...feat lists
  // notes.toml, src/a.rs and src/c.rs but not README.md or src/b.py, and feat...main is empty
  // because main's tip is an ancestor of feat.
  merge(s, "main", kT0 + 30);
  s.git().commit_files({{"src/c.rs", "fn c() { 2; }\n"}, {"notes.toml", "x = 1\n"}}, "f2", kT0 + 40);
  s.git().git({"checkout", "-q", "main"});
}

TEST(DiffSymbols, RangesAgreeWithGit) {
  ChangeServer s;
  make_branches(s);
  // A criss-cross: x and y each merge the other's first commit.
  s.git().git({"checkout", "-q", "-b", "x", "main"});
  s.git().commit_files({{"x.rs", "fn x() {}\n"}}, "x1", kT0 + 50);
  s.git().git({"checkout", "-q", "-b", "y", "main"});
  s.git().commit_files({{"y.rs", "fn y() {}\n"}}, "y1", kT0 + 60);
  s.git().git({"checkout", "-q", "x"});
  // y~0 is y's tip, which at this point is still y1.
  merge(s, "y~0", kT0 + 70);
  s.git().git({"checkout", "-q", "y"});
  // x~1 is x1, the first parent of x's merge. Merging x itself would bring in that merge commit
  // and leave one merge base; this way x1 and y1 are both merge bases of x and y.
  merge(s, "x~1", kT0 + 80);
  s.git().commit_files({{"y.rs", "fn y() {}\nfn y2() {}\n"}, {"z.rs", "fn z() {}\n"}}, "y2", kT0 + 90);
  s.git().git({"checkout", "-q", "x"});
  s.git().commit_files({{"x.rs", "fn x2() {}\n"}}, "x2", kT0 + 100);
  s.load();
  // The choice of base shows in the criss-cross pairs: x...y gives y.rs and z.rs when measured
  // from x1, but x.rs as well when measured from y1. feat...main covers the empty diff, and
  // feat~1...feat starts at the merge commit, so only f2 counts.
  const std::pair<const char*, const char*> ranges[] = {{"main", "feat"}, {"feat", "main"}, {"x", "y"},
                                                        {"y", "x"},       {"main", "y"},    {"feat~1", "feat"}};
  for (const auto& [base, target] : ranges) {
    SCOPED_TRACE(fmt::format("{}...{}", base, target));
    // Without rename detection a moved file is listed under both its old and its new path, and -z
    // keeps git from quoting unusual names.
    const auto git = git_paths(s.git().git({"diff", "--name-only", "-z", "--no-renames", fmt::format("{}...{}", base, target)}));
    const std::string answer = s.call("diff_symbols", fmt::format(R"({{"base":"{}","target":"{}"}})", base, target));
    // An empty range gets a plain sentence without header or evidence, so the checks below would
    // not apply to it.
    if (git.empty()) {
      EXPECT_EQ(answer, fmt::format("No file changes found between {} and {}.", base, target));
      continue;
    }
    // The header counts every file; the evidence names the first three in
    // diff order, which is path order.
    EXPECT_NE(answer.find(fmt::format("\n{} files changed\n", git.size())), std::string::npos) << answer;
    std::vector<std::string> anchors;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, git.size()); ++i) anchors.push_back("`" + git[i] + "`");
    EXPECT_NE(answer.find(fmt::format("\nEvidence: paths {}\n\n", fmt::join(anchors, ", "))), std::string::npos)
        << answer;
  }
}

TEST(DiffSymbols, AnswerAndTexts) {
  ChangeServer s;
  make_branches(s);
  // An orphan branch shares no commit with main, which gives the "cannot find merge base" row
  // below.
  s.git().git({"checkout", "-q", "--orphan", "lonely"});
  // The orphan checkout keeps main's files staged; this unstages them and leaves them on disk.
  s.git().git({"rm", "-rq", "--cached", "."});
  s.git().commit_files({{"l.rs", "fn l() {}\n"}}, "lonely", kT0 + 50);
  // Forced, because git refuses a checkout that would overwrite untracked files.
  s.git().git({"checkout", "-q", "-f", "main"});
  s.load();
  // No base is given, so the scope shows main as the default. Three files differ, and notes.toml
  // fails the path prefix, leaving 2 of 3. The two added symbols are a2 and c, the modified one is
  // a; c counts as added because src/c.rs does not exist at the merge base.
  EXPECT_EQ(s.call("diff_symbols", R"({"target":"feat","path_prefix":"src/","code_only":"true"})"),
            "Match type: exact (git ref diff)\nSource authority: git ref diff\n"
            "Parse state: high (tree-sitter AST extraction for supported languages, regex fallback for others)\n"
            "Completeness: full for filtered git delta (2 of 3 changed file(s) shown)\n"
            "Scope: git diff `main`...`feat`; path prefix `src`; code-only filter\n"
            "Evidence: paths `src/a.rs`, `src/c.rs`\n\n"
            "Symbol diff: main...feat\n2 files changed\n\n"
            "\xE2\x94\x80\xE2\x94\x80 src/a.rs \xE2\x94\x80\xE2\x94\x80\n  + a2\n  ~ a\n\n"
            "\xE2\x94\x80\xE2\x94\x80 src/c.rs \xE2\x94\x80\xE2\x94\x80\n  + c\n\n"
            "Summary: +2 added, -0 removed, ~1 modified");
  // An empty language is echoed in the scope but filters nothing: all three files stay in the
  // count. The omitted file is notes.toml.
  EXPECT_EQ(s.call("diff_symbols", R"({"base":"main","target":"feat","language":"","summary_only":true,"compact":true})"),
            "Match type: exact (git ref diff)\nSource authority: git ref diff\n"
            "Parse state: high (tree-sitter AST extraction for supported languages, regex fallback for others)\n"
            "Completeness: full for filtered git delta\n"
            "Scope: git diff `main`...`feat`; language ``; compact output; summary-only output\n"
            "Evidence: paths `notes.toml`, `src/a.rs`, `src/c.rs`\n\n"
            "Symbol diff: main...feat\n3 files changed\n\nSummary: +2 added, -0 removed, ~1 modified\n"
            "(1 file(s) with only non-symbol changes omitted)");
  // With prefix set only the start of the answer is compared, as the rest of those messages is not
  // fixed here.
  struct Row {
    const char* args;
    std::string text;
    bool prefix = false;
  };
  // Several rows pin the order of checks: an estimate is given even for an unknown language, and
  // an unknown language is refused even when the range is empty. Others pin that refs and prefixes
  // are taken literally: " main" is not trimmed and "./src" matches nothing.
  const Row rows[] = {
      {R"({"estimate":true,"language":"zz"})", "Estimate for diff_symbols: ~500 tokens (compact=false, summary_only=false)"},
      {R"({"estimate":true,"compact":true})", "Estimate for diff_symbols: ~200 tokens (compact=true, summary_only=false)"},
      {R"({"estimate":true,"compact":true,"summary_only":true})",
       "Estimate for diff_symbols: ~50 tokens (compact=true, summary_only=true)"},
      {R"({"target":"nope"})", "Failed to run git diff: cannot resolve ref 'nope': ", true},
      {R"({"base":" main","target":"feat"})", "Failed to run git diff: cannot resolve ref ' main': ", true},
      {R"({"target":"lonely"})", "Failed to run git diff: cannot find merge base: ", true},
      {R"({"base":"feat","target":"feat"})", "No file changes found between feat and feat."},
      {R"({"base":"feat","target":"feat","language":"zz"})", std::string(kUnsupportedLanguageText)},
      {R"({"target":"feat","path_prefix":"./src"})", "No file changes found between main and feat."},
      {R"("x")", "error -32602: failed to deserialize parameters: invalid type: string \"x\", expected struct "
                 "DiffSymbolsInput"},
      {R"({"max_tokens":"-1"})", "error -32602: failed to deserialize parameters: invalid digit found in string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const std::string got = s.call("diff_symbols", row.args);
    EXPECT_EQ(row.prefix ? got.substr(0, row.text.size()) : got, row.text);
  }
  // The cut answer is counted whole, its saving as five times its size.
  const std::string whole = s.call("diff_symbols", R"({"target":"feat"})");
  // The counters add up over the earlier calls too, so the cut call is measured as a difference
  // from here.
  const std::uint64_t fires = s.server().token_stats->read_fires.load();
  const std::uint64_t saved = s.server().token_stats->read_saved_tokens.load();
  const std::string cut = s.call("diff_symbols", R"({"target":"feat","max_tokens":20})");
  EXPECT_TRUE(cut.starts_with(whole.substr(0, 40)));
  EXPECT_NE(cut.find(fmt::format("\n[truncated] Truncated at ~20 tokens. Original output is ~{} tokens; budget is 20 "
                                 "tokens.\n",
                                 (whole.size() + 3) / 4)),
            std::string::npos)
      << cut;
  EXPECT_EQ(s.server().token_stats->read_fires.load(), fires + 1);
  // Both divisions round down on their own: for a whole answer of 402 bytes, 2010 / 4 - 402 / 4 is
  // 502 - 100 = 402 tokens. The size used is that of the whole answer, not of the cut one.
  EXPECT_EQ(s.server().token_stats->read_saved_tokens.load(), saved + (5 * whole.size()) / 4 - whole.size() / 4);

  // The loaded index is still in place, so this shows that the state alone decides the answer.
  s.state().set({IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.call("diff_symbols", R"({"target":"feat"})"), "Index is loading... try again shortly.");
  // Loading again also puts a fresh Ready state in place; otherwise the loading text would hide
  // the missing root.
  s.load(std::nullopt, false);
  EXPECT_EQ(s.call("diff_symbols", R"({"target":"feat"})"), "No repository root found.");
}

}  // namespace
}  // namespace tessarin::tools
