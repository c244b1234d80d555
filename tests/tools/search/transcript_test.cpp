// search_files and search_text over a real repository made with the git
// CLI and loaded into a SharedIndex: the answers as an agent reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "analytics/token_stats.h"
#include "live_index/build/load.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/ranking/frecency.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/core/index_state.h"
#include "tools/search/search_files.h"
#include "tools/search/search_text.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;

// Runs the two search tools end to end and compares their answers as text, wording and footers
// included. The fixture commits a small repository, loads it into an index and puts both into a
// tool context; its helpers turn a JSON string into an input record and block until the tool
// answers. Files written after loading stay unknown to the index until a test loads again, which
// is how the untracked cases arise. Ranking switches come from environment variables, so a scoped
// guard sets and restores them. Tests that start background work wait for it before the temporary
// folder is removed.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, because the pointer from getenv may not
  // survive setenv. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty optional means the variable was not set, so it is removed again and not left behind
  // as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Ends search_files answers that return no ranked or resolved path, under the default filters.
// Tests that include vendor files can't use it.
const char* kFilters = "\n\nfilters: vendor filtered; personal tooling filtered";
const char* kTip = "\nTip: inspect_match (deep-dive one hit) | get_file_context (file overview) | search_symbols "
                   "(name-based lookup)";

// Members are destroyed in reverse order, and the context holds a pointer into the runtime, so the
// runtime must be declared before the context. The temporary folder comes first and so goes last.
class SearchTranscript : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::GitRepo git{tmp.path() / "repo"};
  runtime::Runtime rt{2};
  ToolContext server;
  // Unset for every test, so that a value in the developer's own environment can't change the
  // expected answers. Tests that need a value nest another guard, which restores this unset state
  // when it ends.
  ScopedEnv no_debug{"TESSARIN_DEBUG_RANKING", nullptr};
  ScopedEnv no_frecency{"TESSARIN_FRECENCY", nullptr};

  fs::path dir() const { return git.dir(); }
  void write(const std::string& rel, const std::string& text) const { tmp.write("repo/" + rel, text); }

  void SetUp() override {
    // Keeps that folder out of "git add ." and out of the untracked listing, where it would upset
    // the expected counts.
    write(".git/info/exclude", ".git-test-home/\n");
    // Lets later tests write .log files that are neither tracked nor offered as untracked.
    write(".gitignore", "*.log\n");
    write("src/lib.rs",
          "pub fn parse_config(text: &str) -> u32 {\n    helper(text)\n}\n\nfn helper(text: &str) -> u32 {\n"
          "    text.len() as u32\n}\n");
    write("src/main.rs", "fn main() {\n    let n = parse_config(\"abc\");\n    println!(\"{}\", n);\n}\n");
    write("src/parser/lexer.rs", "pub fn lex_tokens() {}\n// parse_config is documented here\n");
    // The one vendor file; its name and its content both match common queries here, so it provides
    // the single suppressed candidate that many answers count.
    write("vendor/dep/lexer.rs", "pub fn parse_config() {}\n");
    write("tests/lexer_test.rs", "fn t() {\n    parse_config(\"x\");\n}\n");
    write("docs/guide.md", "# Guide\n\nparse_config explained\n");
    git.git({"add", "."});
    git.git({"commit", "-q", "-m", "init"});
    // The index is a picture of the tree at this moment. A test that wants later files indexed
    // must load again and replace server.shared_index.
    auto loaded = live_index::load_project(dir());
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
    server = new_tool_context("p", std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt}),
                              dir(), analytics::new_token_stats());
    server.shared_index = *loaded;
    server.blocking = &rt.blocking();
  }

  // An input that can't be read comes back as "read error: ..." text, so a bad argument shows up
  // in the comparison itself. Malformed JSON throws from parse instead.
  std::string files(const char* args) {
    auto json = nlohmann::ordered_json::parse(args);
    auto rec = record::input::read_record_json<SearchFilesInput>(&json);
    if (!rec) return "read error: " + rec.error().full();
    return rt.block_on(search_files(server, std::move(*rec)));
  }
  std::string text(const char* args) {
    auto json = nlohmann::ordered_json::parse(args);
    auto rec = record::input::read_record_json<SearchTextInput>(&json);
    if (!rec) return "read error: " + rec.error().full();
    return rt.block_on(search_text(server, std::move(*rec)));
  }
};

// Builds the three-line footer of a ranked answer under the default filters. The longer form, with
// its own "Match type:" line, is written out where a test expects it.
std::string compact_files_footer(const char* match_type, const char* completeness, const char* evidence) {
  return std::string("Trust: ") + match_type + " | current index | parsed | " + completeness +
         "\nScope: ranked indexed file paths; filters: vendor filtered; personal tooling filtered\nEvidence: " + evidence;
}

// The count is fixed at one, which holds for "lexer" queries because vendor/dep/lexer.rs is the
// one hidden path they match.
const char* kHiddenOne =
    "\n\n1 vendor/personal-tooling path candidate hidden by default; pass include_vendor=true or "
    "include_personal_tooling=true to include suppressed noise.";

TEST_F(SearchTranscript, FilesBehaviourOrderAndEstimates) {
  // The estimate is limit * 10 + 30: 100 gives 1030 and the default of 20 gives 230. It is
  // answered before the other arguments are checked, so resolve without a query still gets a
  // number. Otherwise resolve is checked before changed_with. A query of "./" is present but names
  // no path, and a blank hint gets its own message. Numbers and booleans may also arrive as
  // strings.
  const std::pair<const char*, std::string> rows[] = {
      {R"({"estimate":true,"limit":100})", "Estimate for search_files: ~1030 tokens (limit=100)"},
      {R"({"estimate":true,"limit":0})", "Estimate for search_files: ~30 tokens (limit=0)"},
      {R"({"estimate":true,"resolve":true,"changed_with":"x"})", "Estimate for search_files: ~230 tokens (limit=20)"},
      {R"({"estimate":"1","limit":"4294967295"})", "Estimate for search_files: ~42949672980 tokens (limit=4294967295)"},
      {R"({})", "search_files requires a non-empty `query` (or use `changed_with` to find co-changing files)."},
      {R"({"resolve":true,"changed_with":"src/lib.rs"})", "search_files with resolve=true requires a non-empty `query`."},
      {R"({"query":"./"})", std::string("Path search requires a non-empty query.") + kFilters},
      {R"({"query":" ","resolve":true})", std::string("Path hint must not be empty.") + kFilters},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(files(in), want) << in;
}

TEST_F(SearchTranscript, FilesResolveAndRanked) {
  // Two indexed paths end in lexer.rs, but the vendor one is filtered first, so the hint is exact
  // and the footer reports one suppressed match.
  EXPECT_EQ(files(R"({"query":"lexer.rs","resolve":true})"),
            "Trust: exact (resolve) | current index | parsed | full for current scope; 1 noise-filtered match(es) "
            "suppressed\nScope: resolve=true against indexed file paths; filters: vendor filtered; personal tooling "
            "filtered\nEvidence: paths `src/parser/lexer.rs`\n\nsrc/parser/lexer.rs" +
                std::string(kHiddenOne));
  std::string ambiguous = files(R"({"query":"lexer.rs","resolve":true,"include_vendor":true})");
  EXPECT_EQ(ambiguous.rfind("Trust: constrained (resolve candidates) | current index | parsed | full for current scope\n"
                            "Scope: resolve=true against indexed file paths; filters: vendor included; personal tooling "
                            "filtered\nEvidence: paths `src/parser/lexer.rs`, `vendor/dep/lexer.rs`\n\nAmbiguous path "
                            "hint 'lexer.rs' (2 matches)\n",
                            0),
            0u)
      << ambiguous;
  // The comparison runs to the end of the answer, so it also shows that no "hidden by default"
  // note follows once vendor files are included.
  EXPECT_EQ(ambiguous.substr(ambiguous.find("\n\nAmbiguous")),
            "\n\nAmbiguous path hint 'lexer.rs' (2 matches)\n  src/parser/lexer.rs\n  vendor/dep/lexer.rs");
  // The resolve answer is cut to its budget.
  std::string cut = files(R"({"query":"lexer.rs","resolve":true,"include_vendor":true,"max_tokens":"40"})");
  // The budget is given as the string "40" and still takes effect.
  EXPECT_NE(cut.find("\n[truncated] Truncated at ~40 tokens."), std::string::npos) << cut;
  EXPECT_EQ(files(R"({"query":"nope/none.rs","resolve":true})"),
            "No indexed source path matched 'nope/none.rs'. Try search_files(query=\"nope/none.rs\") without "
            "resolve=true for fuzzy matches, or check the path with get_repo_map(detail=\"tree\")." +
                std::string(kFilters));
  // The ranked answer is never cut.
  EXPECT_EQ(files(R"({"query":"lexer","max_tokens":5})"),
            compact_files_footer("heuristic (loose path relevance)",
                                 "full for current scope; 1 noise-filtered match(es) suppressed",
                                 "paths `src/parser/lexer.rs`, `tests/lexer_test.rs`") +
                "\n\n2 matching files\n── Loose path matches ──\n  src/parser/lexer.rs  [0.40]\n  tests/lexer_test.rs  "
                "[0.40]" +
                kHiddenOne);
  std::string boosted = files(R"({"query":"main.rs","current_file":"src/lib.rs","include_vendor":true,"include_personal_tooling":true})");
  EXPECT_NE(boosted.find("\nScope: ranked indexed file paths; current file boost `src/lib.rs`; filters: vendor "
                         "included; personal tooling included\n"),
            std::string::npos)
      << boosted;
  // With both filters off there is nothing hidden to report.
  EXPECT_EQ(boosted.find("hidden by default"), std::string::npos);
  // No hidden path matches here, so the answer ends with the filters and has no count.
  EXPECT_EQ(files(R"({"query":"zzz_fresh"})"), "No indexed source files matching 'zzz_fresh'" + std::string(kFilters));
}

TEST_F(SearchTranscript, FilesNameUntrackedFilesTheQueryMatches) {
  write("notes/zzz_fresh.txt", "new\n");
  write("vendor/zzz_fresh.rs", "new\n");
  write("zzz_fresh.log", "ignored\n");
  // Three files match the name, but the vendor one is filtered and the .log one is ignored by git,
  // so the count is 1.
  EXPECT_EQ(files(R"({"query":"zzz_fresh"})"),
            "No indexed source files matching 'zzz_fresh'" + std::string(kFilters) +
                "\n\nuntracked file may match: 1 untracked path(s) are not indexed. To index the first match, call "
                "analyze_file_impact(\"notes/zzz_fresh.txt\", new_file=true).");
  // Including vendor files makes the vendor file eligible, and the hint is given for resolve=true
  // as well.
  EXPECT_NE(files(R"({"query":"zzz_fresh.rs","resolve":true,"include_vendor":true})")
                .find("analyze_file_impact(\"vendor/zzz_fresh.rs\", new_file=true)."),
            std::string::npos);
}

TEST_F(SearchTranscript, FilesCapabilityLinesAndExplanation) {
  std::string missing = files(R"({"query":"lexer","rank_by":"path+cochange"})");
  // The footer names the optional store because co-change ranking was asked for, even though no
  // anchor was given and the store was not used.
  EXPECT_NE(missing.find("Source authority: current index + optional coupling store\n"), std::string::npos) << missing;
  EXPECT_NE(missing.find("\n\nCapability: co-change ranking fallback used - `rank_by=\"path+cochange\"` requires "
                         "`anchor_path=<path>`; path ranking returned." + std::string(kHiddenOne)),
            std::string::npos)
      << missing;
  EXPECT_NE(files(R"({"query":"lexer","rank_by":"path+cochange","anchor_path":"./src/lib.rs"})")
                .find("\n\nCapability: co-change ranking preparing - no coupling store exists for this workspace; "
                      "bounded background preparation started; path ranking returned.\n"),
            std::string::npos);
  // The preparation it started ends before the folder goes.
  auto guard = live_index::coupling_guard_for_root(dir());
  // The guard reads true while preparation runs. The wait is capped at 1000 * 10 ms, about ten
  // seconds, so a stuck job can't hang the test here.
  for (int i = 0; i < 1000 && guard->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(files(R"({"query":"lexer","rank_by":"path+cochange","anchor_path":"nope.rs"})")
                .find("\n\nCapability: co-change ranking fallback used - anchor_path=nope.rs is not indexed; path "
                      "ranking returned.\n"),
            std::string::npos);
  // "Frecency" is not "frecency": the default order, no status line.
  std::string capital = files(R"({"query":"lexer","rank_by":"Frecency","debug_ranking":true})");
  EXPECT_EQ(capital.find("Capability:"), std::string::npos) << capital;
  // "loose path=2" counts the returned rows; the hidden vendor path is reported separately at the
  // end.
  EXPECT_NE(capital.find("\n\nRanking explanation:\nrequested rank mode: default path\npath signal: applied - returned "
                         "tier family: loose path=2\nfrecency signal: not requested\nco-change signal: not requested\n"
                         "final ordering: tiered path relevance ordered the results with deterministic path "
                         "tie-breakers" + std::string(kHiddenOne)),
            std::string::npos)
      << capital;
  {
    // The value is trimmed and compared without regard to case. The policy overrides
    // debug_ranking=true, and the answer says so instead of dropping the explanation silently.
    ScopedEnv off("TESSARIN_DEBUG_RANKING", " OFF ");
    // This local hides the fixture's text() inside the block.
    std::string text = files(R"({"query":"lexer","debug_ranking":true})");
    EXPECT_EQ(text.find("Ranking explanation:"), std::string::npos);
    EXPECT_NE(text.find("\n\nCapability: ranking diagnostics disabled by policy - operator policy disabled ranking "
                        "diagnostics; ranking explanation omitted.\n"),
              std::string::npos)
        << text;
  }
  {
    ScopedEnv on("TESSARIN_DEBUG_RANKING", "default-on");
    // With "default-on" the explanation appears although the call does not ask for it.
    EXPECT_NE(files(R"({"query":"lexer"})").find("\n\nRanking explanation:\n"), std::string::npos);
  }
}

TEST_F(SearchTranscript, FilesCoChangeFromTheCouplingStore) {
  // Two more commits that change the lexer and a second one together.
  for (int i = 0; i < 2; ++i) {
    // The loop number goes into both files so that each round has a real change to commit;
    // identical text would leave git with nothing to commit.
    write("src/parser/lexer.rs", "pub fn lex_tokens() {}\n// v" + std::to_string(i) + "\n");
    write("src/old/lexer.rs", "pub fn old_lex() {}\n// v" + std::to_string(i) + "\n");
    git.git({"add", "."});
    git.git({"commit", "-q", "-m", "pair " + std::to_string(i)});
  }
  // The index from SetUp predates src/old/lexer.rs, and a partner that isn't indexed could not be
  // listed by path.
  auto loaded = live_index::load_project(dir());
  ASSERT_TRUE(loaded.ok());
  server.shared_index = *loaded;
  // The signal turns on for a query that names the anchor.
  const char* call = R"({"query":"lexer.rs","rank_by":"path+cochange","anchor_path":"./src/parser/lexer.rs","debug_ranking":true})";
  std::string first = files(call);
  // The searched text stops after "preparation " because the next word depends on the state of the
  // background job.
  EXPECT_NE(first.find("\n\nCapability: co-change ranking preparing - no coupling store exists for this workspace; "
                       "bounded background preparation "),
            std::string::npos)
      << first;
  // The preparation runs in the background; the store then answers.
  std::string ready;
  // Repeats the same call until the "preparing" line is gone, for at most 300 * 50 ms, about 15
  // seconds. If time runs out, the last answer is kept and printed by the checks below.
  for (int i = 0; i < 300; ++i) {
    ready = files(call);
    if (ready.find("co-change ranking preparing") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto guard = live_index::coupling_guard_for_root(dir());
  // The answer may be ready before the job has released its guard, so the test waits for that as
  // well before its folder is deleted.
  for (int i = 0; i < 1000 && guard->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(ready.find("Match type: heuristic (git-temporal coupling)\n"), std::string::npos) << ready;
  // The match ends at the opening bracket, leaving the coupling figures out of the comparison.
  EXPECT_NE(ready.find("\n\n2 matching files\n── Co-changed files (coupling store) ──\n  src/old/lexer.rs  ("),
            std::string::npos)
      << ready;
  // The first commit also touched the anchor together with other files, yet one partner alone
  // counts as usable: the file changed with it in both later commits. The "./" of the request is
  // gone from the reported path.
  EXPECT_NE(ready.find("\n\nCapability: co-change ranking applied - anchor_path=src/parser/lexer.rs loaded 1 usable "
                       "coupling partner(s); rows with shared-commit counts show applied evidence.\n"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find("\nfinal ordering: co-change partners that passed gates were fused with path ranking"),
            std::string::npos);
}

TEST_F(SearchTranscript, FilesFrecencyFromTheStore) {
  {
    // A value that isn't recognised turns the feature off, and the answer reports it as policy.
    ScopedEnv off("TESSARIN_FRECENCY", "sometimes");
    std::string text = files(R"({"query":"lexer","rank_by":"frecency"})");
    EXPECT_NE(text.find("Source authority: current index + optional frecency history\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nCapability: frecency ranking disabled by policy - operator policy disabled frecency "
                        "collection and ranking; path ranking returned."),
              std::string::npos)
        << text;
  }
  ScopedEnv persistent("TESSARIN_FRECENCY", "persistent");
  EXPECT_NE(files(R"({"query":"lexer","rank_by":"frecency"})")
                .find("\n\nCapability: frecency ranking fallback used - no frecency history found; path ranking "
                      "returned."),
            std::string::npos);
  // A query without results has its own reason, distinct from the missing history above.
  EXPECT_NE(files(R"({"query":"zzz","rank_by":"frecency"})")
                .find("\n\nCapability: frecency ranking fallback used - no returned candidates to score; path ranking "
                      "returned."),
            std::string::npos);
  std::vector<std::string> bumped{"tests/lexer_test.rs"};
  // Creates the store with a single file in it. The ASSERT below stops the test if the database is
  // missing, since the ranking checks would then fail for an unrelated reason.
  live_index::bump_frecency(dir(), bumped);
  ASSERT_TRUE(fs::exists(dir() / ".tessarin" / "frecency.db"));
  std::string text = files(R"({"query":"lexer","rank_by":"frecency","debug_ranking":true})");
  // The one file with history now comes first.
  EXPECT_NE(text.find("2 matching files\n── Loose path matches ──\n  tests/lexer_test.rs  [0.40]\n  src/parser/lexer.rs  "
                      "[0.40]\n\nCapability: frecency ranking applied - 1/2 returned candidates had frecency scores "
                      "from "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("; requested frecency ranking applied.\n\nRanking explanation:"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfinal ordering: frecency fusion applied after path ranking; ties remain deterministic by path"),
            std::string::npos);
  // The evidence line must follow the reordered rows.
  EXPECT_NE(text.find("Evidence: paths `tests/lexer_test.rs`, `src/parser/lexer.rs`"), std::string::npos);
}

TEST_F(SearchTranscript, FilesChangedWithReadsThePublishedHistory) {
  const std::string warning =
      "\n\nDeprecation warning: `search_files changed_with=` is deprecated since v7.x and scheduled for removal in "
      "v8.x; prefer `rank_by=\"path+cochange\"` with `anchor_path=<path>`.";
  // Loading the project leaves the git history unpublished, so the first call gets the "still
  // loading" answer. changed_with takes precedence over the query, and the deprecation warning is
  // added even here.
  EXPECT_EQ(files(R"({"changed_with":"src/lib.rs","query":"x"})"),
            "Git temporal data is still loading. Try again in a few seconds." + warning);
  auto ready = live_index::GitTemporalIndex::empty(live_index::GitTemporalState{live_index::GitTemporalState::Kind::Ready});
  // 49 analysed commits are few enough to bring up the low-confidence note in the answer below.
  ready.commits_analyzed = 49;
  // A hand-made history keeps the numbers exact: 0.75 is shown as "75% coupled" and 3 as the
  // shared commits.
  ready.files["src/lib.rs"].co_changes = {{"src/main.rs", 0.75f, 3}};
  auto& shared = *server.shared_index;
  // Publishing is given the project generation read at this moment. A refusal ends the test,
  // because the next call would still see the loading state.
  ASSERT_TRUE(live_index::publish_git_temporal_state(shared, ready, shared.project_generation.load()));
  // The whole answer is compared, which shows that max_tokens=1 does not cut it and that the
  // warning comes last.
  EXPECT_EQ(files(R"({"changed_with":"src/lib.rs","limit":1,"max_tokens":1})"),
            "Match type: heuristic (git-temporal coupling)\nSource authority: current index + git temporal\nParse "
            "state: parsed\nCompleteness: full for current scope\nScope: git-temporal co-changes for `src/lib.rs`\n"
            "Evidence: paths `src/main.rs`\n\n1 matching file\n── Co-changed files (coupling store) ──\n  src/main.rs  "
            "(75% coupled, 3 shared commits)  [0.60]\n\n⚠ Low confidence: only 49 commit(s) analyzed. Coupling scores "
            "may shift as history grows." +
                warning);
}

TEST_F(SearchTranscript, TextRefusalsAndEstimate) {
  // The rows fix the order of checks. An estimate is answered before anything else; a blank
  // structural query is refused before the clash of regex and whole_word; terms replace the query,
  // so blank terms are refused even beside "helper", and terms can't stand in for a regex. The
  // structural and language refusals carry no tip.
  const std::pair<const char*, std::string> rows[] = {
      {R"({"estimate":true,"limit":10,"structural":true})",
       "Estimate for search_text: ~250 tokens (limit=10, max_per_file=5)"},
      {R"({"estimate":true,"ranked":true})", "Estimate for search_text: ~1050 tokens (limit=50, max_per_file=5)"},
      {R"({"structural":true,"query":" \t","regex":true,"whole_word":true})",
       "Error: `query` is required for structural search."},
      {R"({"structural":true})", "Error: `query` is required for structural search."},
      {R"({"structural":true,"query":"fn $F() {}","language":"Klingon"})",
       "Unsupported language filter. Use one of: Rust, Python, JavaScript, TypeScript, Go, Java, C, C++, C#, Ruby, "
       "PHP, Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, Markdown, Env, HTML, CSS, SCSS."},
      {R"({"query":"x","regex":true,"whole_word":true})", std::string("whole_word is not supported when `regex=true`.") + kTip},
      {R"({"terms":["a"],"regex":true})", std::string("Regex search requires a non-empty query.") + kTip},
      {R"({"query":"helper","terms":[" ",""]})", std::string("Search requires a non-empty query or terms.") + kTip},
      {R"({"query":"parse","glob":"src/{a"})",
       std::string("Invalid glob for `glob` ('src/{a'): error parsing glob 'src/{a': unclosed alternate group; missing "
                   "'}' (maybe escape '{' with '[{]'?)") +
           kTip},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(text(in), want) << in;
  // An auto-detected pattern that does not compile has no doubled backslash to correct.
  EXPECT_EQ(text(R"({"query":"(\\d"})").rfind("Invalid regex '(\\d': ", 0), 0u);
}

TEST_F(SearchTranscript, TextFootersCallersAndNoise) {
  // The two hits are grouped by enclosing function, and the evidence repeats their lines: 2, the
  // call, and 5, the definition.
  EXPECT_EQ(text(R"({"query":"helper"})"),
            "2 matches in 1 files  [0.95]\nsrc/lib.rs\n  in fn parse_config (lines 1-3):\n    > 2:     helper(text)\n"
            "  in fn helper (lines 5-7):\n    > 5: fn helper(text: &str) -> u32 {\n\nTrust: constrained (literal) | "
            "current index | parsed | full for current scope\nScope: repo-wide; tests filtered; generated filtered; "
            "vendor filtered; personal tooling filtered\nEvidence: line anchors `src/lib.rs:2`, `src/lib.rs:5`" +
                std::string(kTip));
  // The vendor group and the test file are left out and counted.
  std::string noisy = text(R"({"query":"parse_config"})");
  // The two suppressed matches are the ones in vendor/dep/lexer.rs and tests/lexer_test.rs.
  EXPECT_NE(noisy.find("\n\nTrust: constrained (literal) | current index | parsed | full for current scope; 2 "
                       "noise-filtered match(es) suppressed\n"),
            std::string::npos)
      << noisy;
  EXPECT_EQ(noisy.find("vendor/dep"), std::string::npos);
  // Cut by the result cap: the six-line footer.
  std::string capped = text(R"({"query":"parse_config","limit":1,"include_tests":true,"include_vendor":true})");
  // The match stops at the bracket, so the test does not depend on the detail given about the cap.
  EXPECT_NE(capped.find("\n\nMatch type: constrained (literal)\nSource authority: current index\nParse state: parsed\n"
                        "Completeness: truncated by result cap ("),
            std::string::npos)
      << capped;
  // Callers: the caller of the enclosing symbol, not the symbol itself.
  std::string callers = text(R"({"query":"text.len","follow_refs":true})");
  EXPECT_NE(callers.find("  in fn helper (lines 5-7):\n    > 6:     text.len() as u32\n    Called by: parse_config "
                         "(src/lib.rs:2)\n"),
            std::string::npos)
      << callers;
  // A limit of zero is honoured as "no callers" and is not replaced by a default.
  EXPECT_EQ(text(R"({"query":"text.len","follow_refs":true,"follow_refs_limit":0})").find("Called by"),
            std::string::npos);
  std::string budget = text(R"({"query":"parse_config","max_tokens":"12"})");
  // The plain literal answer does obey its budget, here 12 tokens given as a string.
  EXPECT_NE(budget.find("[truncated]"), std::string::npos) << budget;
}

TEST_F(SearchTranscript, TextRegexDetectionAndRetry) {
  std::string detected = text(R"({"query":"helper\\(\\w"})");
  // A detected regex reports "tests included", where the literal search above reports "tests
  // filtered".
  EXPECT_NE(detected.find("\n\nTrust: heuristic (auto-detected regex) | current index | parsed | full for current scope\n"
                          "Scope: repo-wide; tests included;"),
            std::string::npos)
      << detected;
  // Doubled backslashes find nothing; the corrected pattern does, and that
  // answer carries the note and is never cut.
  std::string retried = text(R"({"query":"fn\\\\s+helper","regex":true,"max_tokens":3})");
  EXPECT_NE(retried.find("  [0.75]\nsrc/lib.rs\n"), std::string::npos) << retried;
  EXPECT_NE(retried.find("Trust: heuristic (auto-corrected regex) | current index | parsed | full for current scope\n"),
            std::string::npos)
      << retried;
  EXPECT_NE(retried.find("\n(auto-corrected double-escaped regex: `fn\\\\s+helper` → `fn\\s+helper`)" + std::string(kTip)),
            std::string::npos)
      << retried;
  EXPECT_EQ(retried.find("[truncated]"), std::string::npos);
  // A retry that finds nothing either: the first answer, no note.
  std::string none = text(R"({"query":"fn\\\\s+zzz","regex":true})");
  // The correction applies here too, but "fn\s+zzz" matches nothing either, so the answer must not
  // claim that a correction helped.
  EXPECT_EQ(none.rfind("No matches", 0), 0u) << none;
  EXPECT_EQ(none.find("auto-corrected"), std::string::npos);
}

TEST_F(SearchTranscript, TextUntrackedHintIsSafeAndNarrow) {
  // The count of 1 is the real check: a staged, ignored, linked, piped or oversized file that
  // slipped through would raise it.
  const std::string hint_for_new =
      "\n\nuntracked file may match: 1 untracked path(s) are not indexed. To index the first match, call "
      "analyze_file_impact(\"src/new.rs\", new_file=true).";
  write("src/new.rs", "fn brand_new_token() {}\n");
  write("src/ignored.log", "brand_new_token\n");
  write("src/staged.rs", "brand_new_token\n");
  // Staging makes the file known to git, so it is no longer untracked even though the index lacks
  // it.
  git.git({"add", "src/staged.rs"});
  testkit::TempDir outside;
  outside.write("secret.rs", "brand_new_token\n");
  // The link sits inside the root but its target does not. Following it would report content from
  // outside the project.
  fs::create_symlink(outside.path() / "secret.rs", dir() / "src" / "link.rs");
  // Opening a pipe for reading blocks until a writer appears, so a search that opened this one
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir() / "src" / "pipe.rs").c_str(), 0600), 0);
  {
    // Sparse, past the hard-skip size: never read.
    int fd = ::open((dir() / "src" / "huge.rs").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Writing 15 bytes at an offset of 150 MiB gives a file of 157286415 bytes that takes hardly
    // any disk space. The token is really there, so reading the file would produce a match.
    ASSERT_EQ(::pwrite(fd, "brand_new_token", 15, 150LL * 1024 * 1024), 15);
    ::close(fd);
  }
  // The upper-case query finds the lower-case token because literal search ignores case by
  // default; the next check turns that off and the hint disappears.
  std::string answer = text(R"({"query":"BRAND_NEW_TOKEN"})");
  EXPECT_EQ(answer.rfind("No matches", 0), 0u) << answer;
  EXPECT_NE(answer.find(hint_for_new + kTip), std::string::npos) << answer;
  EXPECT_EQ(text(R"({"query":"BRAND_NEW_TOKEN","case_sensitive":true})").find("untracked file may match"),
            std::string::npos);
  // "^" can match because the token's line is the first of the file.
  EXPECT_NE(text(R"({"query":"^fn brand","regex":true})").find(hint_for_new), std::string::npos);
  EXPECT_EQ(text(R"({"query":"brand_new_token","language":"Python"})").find("untracked file"), std::string::npos);
  // A glob without a slash excludes the file in src as well, so it applies at any depth.
  EXPECT_EQ(text(R"({"query":"brand_new_token","exclude_glob":"new.rs"})").find("untracked file"), std::string::npos);
  EXPECT_EQ(text(R"({"query":"brand_new_token","structural":true})").find("untracked file"), std::string::npos);
}

// A project root below git's top: untracked paths are the root's own, and
// their contents are read there, not from the same path at git's top.
TEST_F(SearchTranscript, TextUntrackedHintReadsBelowARootInsideTheRepository) {
  auto loaded = live_index::load_project(dir() / "src");
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
  // The context is built anew for the inner root, so its index and blocking pool must be set again
  // just as in SetUp.
  server = new_tool_context("p", std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt}),
                            dir() / "src", analytics::new_token_stats());
  server.shared_index = *loaded;
  server.blocking = &rt.blocking();
  write("src/fresh.rs", "fn brand_new_token() {}\n");
  // A decoy with the same relative name at git's top. Read by mistake, it lacks the token and the
  // hint would vanish.
  write("fresh.rs", "nothing to see\n");
  const std::string answer = text(R"({"query":"brand_new_token"})");
  // The path is given relative to the inner root, "fresh.rs" and not "src/fresh.rs", so it can be
  // passed back to the tool as it stands.
  EXPECT_NE(answer.find("untracked file may match: 1 untracked path(s) are not indexed. To index the first match, "
                        "call analyze_file_impact(\"fresh.rs\", new_file=true)."),
            std::string::npos)
      << answer;
}

TEST_F(SearchTranscript, TextHostileInputStaysBounded) {
  // The byte 0xE9 alone is not valid UTF-8. The space after it also ends the hex escape in the C++
  // literal.
  write("src/latin1.rs", std::string("// caf\xe9 hostile_marker\n"));
  // One line of 30000 letters closed by "!", so a pattern of repeated "a" anchored with "$" has to
  // fail after trying many splits.
  write("src/backtrack.rs", "// " + std::string(30000, 'a') + "!\n");
  git.git({"add", "."});
  git.git({"commit", "-q", "-m", "more"});
  auto loaded = live_index::load_project(dir());
  ASSERT_TRUE(loaded.ok());
  server.shared_index = *loaded;
  // The largest 32-bit values check that adding context to a line number doesn't wrap; the same
  // two matches must come back.
  std::string wide = text(R"({"query":"helper","context":4294967295,"limit":4294967295,"max_per_file":"4294967295"})");
  EXPECT_EQ(wide.rfind("2 matches in 1 files", 0), 0u) << wide;
  // The query holds a NUL in the middle. If it were cut there, "hel" would match helper, so "No
  // matches" shows that the whole text is searched.
  EXPECT_EQ(text("{\"query\":\"hel\\u0000per\"}").rfind("No matches", 0), 0u);
  // Asks no more than that some answer comes back with the invalid byte in the index.
  EXPECT_FALSE(text(R"({"query":"hostile_marker"})").empty());
  // A pattern that runs past the regex engine's limits is an error, never "No matches".
  std::string heavy = text(R"({"query":"^//\\s(a|aa)+$","regex":true,"path_prefix":"src"})");
  // "(a|aa)+" can split the run of letters in a vast number of ways, so the engine gives up, and
  // the error names the file and line where it did. The failure message prints the first 300
  // characters, as an answer quoting that line would be huge.
  EXPECT_EQ(heavy.rfind("Invalid regex '^//\\s(a|aa)+$': match limit exceeded at src/backtrack.rs:1", 0), 0u)
      << heavy.substr(0, 300);
}

}  // namespace
}  // namespace tessarin::tools::search_tools
