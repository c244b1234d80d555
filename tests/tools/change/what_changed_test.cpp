// what_changed on real repositories: its lists against git's own, the mode
// choice, the gate, the empty and failure texts, the cut and bad input.
#include <gtest/gtest.h>

#include <filesystem>

#include "live_index/version/file_lookup.h"
#include "tools/change/change_fixture.h"
#include "tools/change/change_tools.h"
#include "tools/core/language_filter.h"
#include "tools/core/session_inventory.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// Runs what_changed against real git repositories built in a temporary directory and compares its
// answers with git's own output or with exact expected texts. A test first shapes commits and
// working tree through the fixture, then loads the project, then calls the tool with JSON
// arguments and checks the text that comes back. The same busy tree serves three tests, so its
// path counts recur in their expected answers. The last test checks instead which keys the
// forwarded parameter objects carry.
constexpr std::int64_t kT0 = 1700000000;

// Commits, then every kind of working-tree change: staged and unstaged
// edits, a staged rename, an unstaged move, nested untracked, ignored and
// binary files.
void make_busy_tree(ChangeServer& s) {
  // The ignore rules come first so that ignored/file.rs and build.log, written later, must stay
  // out of every list. The blob is built with an explicit length of 3 because its first byte is
  // NUL, and a plain literal would give an empty string.
  s.git().commit_files({{".gitignore", ".tessarin/\nignored/\n*.log\n"},
                        {"src/a.rs", "pub fn a() {}\n"},
                        {"src/b.rs", "pub fn b() {}\n"},
                        {"src/old.rs", "pub fn old() {}\n"},
                        {"docs/readme.md", "# Readme\n"},
                        {"data/blob.bin", std::string("\x00\x01\x02", 3)}},
                       "first", kT0);
  // The second commit changes docs/readme.md, which the working tree then leaves alone. That makes
  // HEAD and HEAD~1 differ in their answers: five tracked paths changed against HEAD, six against
  // HEAD~1.
  s.git().commit_files({{"src/a.rs", "pub fn a() { 1; }\n"}, {"docs/readme.md", "# Readme 2\n"}}, "second", kT0 + 60);
  // This version is staged and a third one is written over it below, so src/a.rs differs both
  // between HEAD and index and between index and disk. It must still be listed once.
  s.write("src/a.rs", "pub fn a() { 2; }\npub fn a2() {}\n");
  s.git().git({"add", "src/a.rs"});
  s.write("src/a.rs", "pub fn a() { 3; }\npub fn a2() {}\npub fn a3() {}\n");
  // git mv stages both halves of the rename. With renames not followed, src/old.rs counts as
  // deleted and src/renamed.rs as added.
  s.git().git({"mv", "src/old.rs", "src/renamed.rs"});
  // This move goes behind git's back: the index still holds src/b.rs, now missing on disk, while
  // src/moved.rs is untracked.
  fs::rename(s.top() / "src/b.rs", s.top() / "src/moved.rs");
  // Git's default status would shorten this to the untracked directory deep/, so the file checks
  // that the tool descends to single files.
  s.write("deep/x/y/z.rs", "fn z() {}\n");
  s.write("ignored/file.rs", "fn ignored() {}\n");
  s.write("build.log", "log\n");
  s.write("data/blob.bin", std::string("\x00\x03\x04", 3));
}

TEST(WhatChanged, ListsAgreeWithGit) {
  ChangeServer s;
  make_busy_tree(s);
  s.load();
  // The flags make git's output comparable: -uall names each untracked file instead of its
  // directory, --no-renames splits a rename into two paths, and -z ends entries with NUL so that
  // no path is quoted.
  const auto status = git_paths(s.git().git({"status", "--porcelain", "-z", "-uall", "--no-renames"}), true);
  // The tree yields seven paths: a.rs, b.rs, moved.rs, old.rs and renamed.rs under src, then
  // data/blob.bin and deep/x/y/z.rs. The bound keeps two empty lists from passing as equal.
  ASSERT_GE(status.size(), 7u);
  EXPECT_EQ(listed_paths(s.call("what_changed", R"({"uncommitted":true})")), status);
  // No mode at all with a root: uncommitted.
  EXPECT_EQ(listed_paths(s.call("what_changed", R"({"uncommitted":false,"git_ref":"   "})")), status);
  for (const char* ref : {"HEAD", "HEAD~1", "main"}) {
    SCOPED_TRACE(ref);
    // git diff with a single ref compares that ref with the working tree, so staged and unstaged
    // edits both count but untracked files such as src/moved.rs do not.
    const auto diff = git_paths(s.git().git({"diff", "--name-only", "-z", "--no-renames", ref}));
    // Without this guard the comparisons below would also pass if both sides listed nothing.
    ASSERT_FALSE(diff.empty());
    EXPECT_EQ(listed_paths(s.call("what_changed", fmt::format(R"({{"git_ref":"{}"}})", ref))), diff);
    // Surrounding blanks and a branch: prefix must be stripped before the ref is resolved, even
    // where the rest is no branch name, as with HEAD~1.
    EXPECT_EQ(listed_paths(s.call("what_changed", fmt::format(R"({{"git_ref":" branch:{} "}})", ref))), diff);
  }
}

TEST(WhatChanged, AnswersAndProvenance) {
  ChangeServer s;
  make_busy_tree(s);
  s.load();
  // Five of the seven changed paths lie under src; the blob and deep/x/y/z.rs make up the
  // difference. The evidence line names just the first three of the five, and the prefix ./src/ is
  // reported in its normalized form.
  EXPECT_EQ(s.call("what_changed", R"({"uncommitted":true,"path_prefix":"./src/","code_only":true})"),
            "Match type: exact (uncommitted working tree)\nSource authority: git working tree\n"
            "Parse state: not-applicable (git path diff)\n"
            "Completeness: full for filtered scope (5 of 7 path(s) shown)\n"
            "Scope: uncommitted working tree; path prefix `src`; code-only filter\n"
            "Evidence: paths `src/a.rs`, `src/b.rs`, `src/moved.rs`\n\n"
            "src/a.rs\nsrc/b.rs\nsrc/moved.rs\nsrc/old.rs\nsrc/renamed.rs");
  // The report compares HEAD with the working tree; renames are not
  // followed: the old path's symbols removed, the new one's added.
  EXPECT_EQ(s.call("what_changed", R"({"uncommitted":"true","path_prefix":"src/","include_symbol_diff":true})"),
            "Match type: exact (uncommitted working tree)\nSource authority: git working tree\n"
            "Parse state: degraded (git path diff + lexical symbol diff \xE2\x80\x94 regex extraction may miss nested "
            "symbols)\n"
            "Completeness: full for filtered scope (5 of 7 path(s) shown)\n"
            "Scope: uncommitted working tree; path prefix `src`; symbol diff appended\n"
            "Evidence: paths `src/a.rs`, `src/b.rs`, `src/moved.rs`\n\n"
            "src/a.rs\nsrc/b.rs\nsrc/moved.rs\nsrc/old.rs\nsrc/renamed.rs\n\n"
            "Symbol diff: HEAD...working tree\n5 files changed\n\n"
            "  src/a.rs (+2: a2, a3, ~1: a)\n  src/b.rs (-1: b)\n  src/moved.rs (+1: b)\n  src/old.rs (-1: old)\n"
            "  src/renamed.rs (+1: old)\n"
            "Summary: +4 added, -2 removed, ~1 modified");
  // Ref mode: the report compares the ref with HEAD, not the working tree.
  EXPECT_EQ(s.call("what_changed", R"({"git_ref":"HEAD~1","language":"markdown","include_symbol_diff":true})"),
            "Match type: exact (git ref diff)\nSource authority: git ref diff\n"
            "Parse state: degraded (git path diff + lexical symbol diff \xE2\x80\x94 regex extraction may miss nested "
            "symbols)\n"
            "Completeness: full for filtered scope (1 of 6 path(s) shown)\n"
            "Scope: git diff from `HEAD~1` to `HEAD`; language `markdown`; symbol diff appended\n"
            "Evidence: paths `docs/readme.md`\n\ndocs/readme.md\n\n"
            "Symbol diff: HEAD~1...HEAD\n1 files changed\n\nSummary: +0 added, -0 removed, ~0 modified\n"
            "Note: 1 file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
            "non-symbol code).");
  // The load time is read back from the index, since the timestamp mode compares against it and
  // the test cannot know it beforehand.
  const auto loaded = static_cast<std::int64_t>(
      live_index::indexed_paths_snapshot(*live_index::load_live_index(*s.server().shared_index)).loaded_at_unix);
  // One second before the load, the indexed files count as changed. The total is 5 here, not 7,
  // because this mode works from the index instead of git: three files under src that exist on
  // disk, deep/x/y/z.rs and docs/readme.md. The requested symbol diff leaves no trace in this
  // mode, neither in the scope line nor below the paths.
  EXPECT_EQ(s.call("what_changed", fmt::format(R"({{"since":{},"path_prefix":"docs","include_symbol_diff":true}})",
                                               loaded - 1)),
            fmt::format("Trust: exact (timestamp compare) | current index | parsed | full for filtered scope (1 of 5 "
                        "path(s) shown)\nScope: timestamp since `{}`; path prefix `docs`\n"
                        "Evidence: paths `docs/readme.md`\n\ndocs/readme.md",
                        loaded - 1));
  // The comparison is strict: a since equal to the load time finds nothing. The number is also
  // passed as a string here, which must be accepted.
  EXPECT_EQ(s.call("what_changed", fmt::format(R"({{"since":"{}"}})", loaded)),
            "No changes detected since last index load.");
  // A negative timestamp is valid, and the empty git_ref does not draw the call away from the
  // timestamp mode. Six characters are enough to recognise that mode's opening line.
  EXPECT_EQ(s.call("what_changed", R"({"since":-1,"git_ref":"","language":"rust"})").substr(0, 6), "Trust:");
}

TEST(WhatChanged, ShortAnswersTable) {
  ChangeServer s;
  make_busy_tree(s);
  s.load();
  // The refs that fail to resolve share this opening. What follows the quoted ref is a library's
  // message, so those rows compare the beginning only.
  const std::string resolve = "Git change detection failed: cannot resolve ref '";
  struct Row {
    const char* args;
    std::string text;
    // When set, text is only the expected beginning of the answer; otherwise the whole answer must
    // match.
    bool prefix = false;
  };
  // The rows also fix the order of checks. An estimate is given even with an unknown language, so
  // it comes before language validation. The ref "branch:" strips down to an empty name, and the
  // ref with a NUL byte must be echoed whole. The number 9223372036854775808 is one more than a
  // signed 64-bit integer holds, so it fits no variant, while "1.5" and "2,000" get as far as
  // digit parsing and fail there.
  const Row rows[] = {
      {R"({"estimate":true,"language":"nope"})", "Estimate for what_changed: ~200 tokens (include_symbol_diff=false)"},
      {R"({"estimate":"true","include_symbol_diff":true})",
       "Estimate for what_changed: ~500 tokens (include_symbol_diff=true)"},
      {R"({"git_ref":"branch:"})", resolve + "': ", true},
      {R"({"git_ref":"-n"})", resolve + "-n': ", true},
      {R"({"git_ref":"a\u0000b"})", resolve + std::string("a\0b", 3) + "': ", true},
      {R"({"git_ref":"no-such-ref"})", resolve + "no-such-ref': ", true},
      {R"({"uncommitted":true,"language":"ts"})", std::string(kUnsupportedLanguageText)},
      {R"({"since":0,"language":"ts"})", std::string(kUnsupportedLanguageText)},
      {R"({"uncommitted":true,"path_prefix":"zzz"})", "No uncommitted changes matched the requested filters."},
      {R"({"git_ref":"HEAD","path_prefix":"zzz"})", "No changes relative to git ref 'HEAD' matched the requested filters."},
      {R"({"since":0,"path_prefix":"zzz"})", "No indexed files matched the requested filters since the last index load."},
      {R"("text")", "error -32602: failed to deserialize parameters: invalid type: string \"text\", expected struct "
                    "WhatChangedInput"},
      {R"(5)", "error -32602: failed to deserialize parameters: invalid type: integer `5`, expected struct "
               "WhatChangedInput"},
      {R"({"since":9223372036854775808})",
       "error -32602: failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
      {R"({"since":"1.5"})", "error -32602: failed to deserialize parameters: invalid digit found in string"},
      {R"({"max_tokens":-1})",
       "error -32602: failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
      {R"({"max_tokens":2.5})",
       "error -32602: failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
      {R"({"max_tokens":"2,000"})", "error -32602: failed to deserialize parameters: invalid digit found in string"},
      {R"({"max_tokens":true})",
       "error -32602: failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const std::string got = s.call("what_changed", row.args);
    EXPECT_EQ(row.prefix ? got.substr(0, row.text.size()) : got, row.text);
  }
  // Answers are cut in every mode; the statistics count them whole.
  const std::string whole = s.call("what_changed", R"({"uncommitted":true})");
  // The same question asked with a tiny limit: the cut answer must begin like the whole one and
  // end in a notice that states the limit.
  const std::string cut = s.call("what_changed", R"({"uncommitted":true,"max_tokens":10})");
  EXPECT_EQ(cut.substr(0, 20), whole.substr(0, 20));
  EXPECT_NE(cut.find("\n[truncated] Truncated at ~10 tokens. Original output is ~"), std::string::npos) << cut;
  const std::string ref = s.call("what_changed", R"({"git_ref":"HEAD","max_tokens":10})");
  EXPECT_NE(ref.find("\n[truncated] Truncated at ~10 tokens. Original output is ~"), std::string::npos) << ref;
  // Ten tokens at about four bytes each give 40 bytes of kept text; the other 100 leave room for
  // the notice.
  EXPECT_LE(ref.size(), 10u * 4 + 100);
  // Starting from zero makes the check below fail if the tool has no entry in the inventory at
  // all.
  std::uint32_t counted = 0;
  for (const auto& e : s.server().session_inventory->snapshot_session_inventory().summaries)
    if (e.path == "what_changed") counted = e.tokens;
  // The whole answer and its cut twin are each counted at full size, hence the factor of two. It
  // is a lower bound because the earlier calls of this test add to the same entry.
  EXPECT_GE(counted, 2 * inventory_tokens(whole.size()));

  // The gate comes before any git work, in every mode.
  for (auto state : {IndexState::Loading, IndexState::Empty}) {
    // The repository and the loaded index stay as they were; only the state changes, so the answer
    // must come from the gate. These checks stand last because the test never sets the state back.
    s.state().set({state, std::nullopt});
    EXPECT_EQ(s.call("what_changed", R"({"git_ref":"HEAD"})"),
              state == IndexState::Loading ? "Index is loading... try again shortly."
                                           : "Index not loaded. Call index_folder to index a directory.");
  }
  // The degraded state carries its reason, and the answer repeats it after a fixed opening.
  s.state().set({IndexState::Degraded, "circuit breaker tripped: 3/4 files failed (75% > 20%)"});
  EXPECT_EQ(s.call("what_changed", R"({"since":0})"), "Index degraded: circuit breaker tripped: 3/4 files failed (75% > 20%)");
}

TEST(WhatChanged, RepositoryShapes) {
  // A project below the repository's top sees only its own paths, relative
  // to itself; the report still reads them.
  {
    // The project root is the subdirectory proj, while the fixture's commits and writes still take
    // paths from the repository's top.
    ChangeServer s("proj");
    s.git().commit_files({{"outside.rs", "fn o() {}\n"}, {"proj/src/in.rs", "fn i() {}\n"}}, "first", kT0);
    s.write("outside.rs", "fn o2() {}\n");
    s.write("proj/src/in.rs", "fn i() {}\nfn j() {}\n");
    s.write("proj/new.rs", "fn n() {}\n");
    s.load();
    const std::string a = s.call("what_changed", R"({"uncommitted":true,"include_symbol_diff":true})");
    EXPECT_EQ(listed_paths(a), (std::vector<std::string>{"new.rs", "src/in.rs"})) << a;
    EXPECT_NE(a.find("  new.rs (+1: n)\n  src/in.rs (+1: j)\n"), std::string::npos) << a;
    // new.rs is missing here because it is untracked, and a ref diff covers tracked files only.
    EXPECT_EQ(listed_paths(s.call("what_changed", R"({"git_ref":"HEAD"})")), (std::vector<std::string>{"src/in.rs"}));
  }
  // No commit yet: status works and every symbol is added; refs do not resolve.
  {
    ChangeServer s;
    s.write("a.rs", "fn a() {}\n");
    s.load();
    const std::string a = s.call("what_changed", R"({"include_symbol_diff":true})");
    EXPECT_EQ(listed_paths(a), (std::vector<std::string>{"a.rs"}));
    EXPECT_NE(a.find("  a.rs (+1: a)\nSummary: +1 added"), std::string::npos) << a;
    // Before the first commit HEAD points at a branch that does not exist yet, so neither name
    // leads to a commit.
    for (const char* ref : {"HEAD", "main"}) {
      EXPECT_TRUE(s.call("what_changed", fmt::format(R"({{"git_ref":"{}"}})", ref))
                      .starts_with(fmt::format("Git change detection failed: cannot resolve ref '{}': ", ref)));
    }
  }
  // A linked worktree opens through its .git file.
  {
    ChangeServer s;
    s.git().commit_files({{"a.rs", "fn a() {}\n"}}, "first", kT0);
    const fs::path linked = s.tmp().path() / "linked";
    // The new branch is needed because git refuses to check out one branch in two worktrees.
    s.git().git({"worktree", "add", "-q", "-b", "side", linked.string()});
    s.tmp().write("linked/b.rs", "fn b() {}\n");
    s.load(fs::canonical(linked));
    // Empty arguments act like an empty object and select the uncommitted mode. a.rs was checked
    // out unchanged, so only the untracked b.rs shows.
    EXPECT_EQ(listed_paths(s.call("what_changed", "")), (std::vector<std::string>{"b.rs"}));
  }
  // A bare repository and none at all: the library's texts.
  {
    ChangeServer s;
    s.git().commit_files({{"a.rs", "fn a() {}\n"}}, "first", kT0);
    const fs::path bare = s.tmp().path() / "bare.git";
    s.git().git({"clone", "-q", "--bare", s.top().string(), bare.string()});
    const fs::path plain = s.tmp().path() / "plain";
    fs::create_directories(plain);
    s.load(bare);
    // A bare repository opens but has no working tree, so the failure comes from the status step.
    // The plain directory below already fails at opening.
    EXPECT_TRUE(s.call("what_changed", "").starts_with("Git change detection failed: git status failed: "));
    s.load(plain);
    EXPECT_TRUE(s.call("what_changed", R"({"git_ref":"HEAD"})")
                    .starts_with("Git change detection failed: failed to open git repository: could not find"));
  }
}

TEST(WhatChanged, ForwardedObjectsHoldEveryKey) {
  WhatChangedInput w;
  // A negative value shows that the number is forwarded as it stands, sign included.
  w.since = -5;
  auto p = search_tools::forwarded_params(w);
  // The nine keys are since and the eight checked below. Unset fields travel as explicit nulls
  // instead of being left out.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["since"], -5);
  for (const char* k : {"git_ref", "uncommitted", "path_prefix", "language", "code_only", "include_symbol_diff",
                        "estimate", "max_tokens"})
    EXPECT_TRUE(p[k].is_null()) << k;
  DiffSymbolsInput d;
  d.max_tokens = 7;
  p = search_tools::forwarded_params(d);
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["max_tokens"], 7);
  EXPECT_TRUE(p["base"].is_null());
  AnalyzeFileImpactInput a;
  a.path = "src/a.rs";
  a.co_changes_limit = 3;
  p = search_tools::forwarded_params(a);
  // The dump fixes names, nulls and key order in one go; the keys come out alphabetically, not in
  // the order they were set above.
  EXPECT_EQ(p.dump(), R"({"co_changes_limit":3,"estimate":null,"include_co_changes":null,"new_file":null,"path":"src/a.rs"})");
}

}  // namespace
}  // namespace tessarin::tools
