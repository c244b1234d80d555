// The prompt-context analysis: its text helpers one by one, then every
// stage and its tie-breaks on a hand-made index, compared with what the
// renderers answer for the query each outcome should make.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sidecar/handlers/endpoints.h"
#include "sidecar/handlers/health.h"
#include "sidecar/handlers/prompt_context.h"
#include "support/hand_index.h"
#include "support/support.h"
#include "tools/read/file_context.h"
#include "tools/read/repo_map.h"
#include "tools/read/symbol_context.h"

namespace tessarin::sidecar {
namespace {

namespace li = live_index;
namespace th = tools::handlers;
using parsing::LanguageId;
using O = std::optional<std::string>;
using L = std::optional<std::uint32_t>;

TEST(PromptWords, TablesHoldTheirCountsInByteOrder) {
  EXPECT_EQ(kPromptStopWords.size(), 89u);
  EXPECT_EQ(kRepoMapCueWords.size(), 7u);
  EXPECT_TRUE(std::is_sorted(kPromptStopWords.begin(), kPromptStopWords.end()));
  // Sorted order alone would let equal neighbours through; finding no adjacent pair as well makes
  // the order strict, so no word is listed twice.
  EXPECT_EQ(std::adjacent_find(kPromptStopWords.begin(), kPromptStopWords.end()), kPromptStopWords.end());
  // A word added to the table must be lower-case ASCII and at least four letters long. Short
  // tokens such as `get` and `ab` therefore cannot be refused by this table; the analysis has to
  // turn them down by another rule.
  for (std::string_view w : kPromptStopWords) {
    EXPECT_GE(w.size(), 4u) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
}

TEST(PromptModulePath, ByLanguage) {
  struct Row {
    std::string path;
    LanguageId language;
    O want;
  };
  // Rust needs `src` as the first segment, which becomes `crate`; the extension and a final `mod`
  // or `main` go, so src/a/main.rs gives crate::a, and a root file with nothing left gives no
  // value. Python and the script languages drop a final `__init__` or `index` and then need at
  // least two segments: pkg/sub/__init__.py gives pkg.sub, but pkg/__init__.py would leave only
  // `pkg` and gives none.
  const Row rows[] = {
      {"src/net/client.rs", LanguageId::Rust, "crate::net::client"},
      {"src/a/mod.rs", LanguageId::Rust, "crate::a"},
      {"src/a/main.rs", LanguageId::Rust, "crate::a"},
      {"src/util.rs", LanguageId::Rust, "crate::util"},
      {"src\\net\\client.rs", LanguageId::Rust, "crate::net::client"},
      {"src/main.rs", LanguageId::Rust, O{}},
      {"src/lib.rs", LanguageId::Rust, O{}},
      {"src/mod.rs", LanguageId::Rust, O{}},
      {"src", LanguageId::Rust, O{}},
      {"lib/net/client.rs", LanguageId::Rust, O{}},
      {"crates/x/src/a.rs", LanguageId::Rust, O{}},
      {"pkg/sub/__init__.py", LanguageId::Python, "pkg.sub"},
      {"pkg/sub/mod.py", LanguageId::Python, "pkg.sub.mod"},
      {"pkg/__init__.py", LanguageId::Python, O{}},
      {"mod.py", LanguageId::Python, O{}},
      {"web/components/Button/index.tsx", LanguageId::TypeScript, "web/components/Button"},
      {"web/app.js", LanguageId::JavaScript, "web/app"},
      {"web/a.b.js", LanguageId::JavaScript, "web/a.b"},
      {"index.ts", LanguageId::TypeScript, O{}},
      {"web/index.js", LanguageId::JavaScript, O{}},
      {"app.ts", LanguageId::TypeScript, O{}},
      {"src/net/client.go", LanguageId::Go, O{}},
      {"pkg/sub/x.rb", LanguageId::Ruby, O{}},
  };
  for (const Row& r : rows) EXPECT_EQ(prompt_module_path(r.path, r.language), r.want) << r.path;
}

TEST(PromptTerms, WholeTermLineAfterTermTokensAndCues) {
  struct Mention {
    std::string prompt, term;
    bool want;
  };
  // A letter, digit or underscore on either side spoils a match, and so does a dot or slash after
  // it. A colon after the term is accepted only with a digit behind it, so crate::a:42 counts as a
  // line reference, while crate::a: and a longer path such as crate::a::b do not name crate::a.
  const Mention mentions[] = {
      {"crate::net::client::analyze", "crate::net::client::analyze", true},
      {"see CRATE::Net::client::Analyze now", "crate::net::client::analyze", true},
      {"x(crate::a)", "crate::a", true},
      {"crate::a:42", "crate::a", true},
      {"crate::a: later", "crate::a", false},
      {"crate::a:", "crate::a", false},
      {"crate::a.b", "crate::a", false},
      {"crate::a/b", "crate::a", false},
      {"crate::ab", "crate::a", false},
      {"crate::a_", "crate::a", false},
      {"crate::a1", "crate::a", false},
      {"xcrate::a", "crate::a", false},
      {"_crate::a", "crate::a", false},
      {"9crate::a", "crate::a", false},
      {"Xcrate::a", "crate::a", false},  // folded before the test
      {"-crate::a-", "crate::a", true},
      // A later occurrence still counts after one that does not.
      {"crate::ab crate::a", "crate::a", true},
      {"pkg.sub", "pkg.sub", true},
      {"", "pkg.sub", false},
  };
  for (const Mention& m : mentions) EXPECT_EQ(prompt_mentions_term(m.prompt, m.term), m.want) << m.prompt;

  struct Line {
    std::string prompt, term;
    L want;
  };
  // The digits must follow the colon directly, and reading stops at the first non-digit, so 007x
  // gives 7. The limit is on the value, not on the digit count: 4294967295 is the largest 32-bit
  // number and passes, one more gives nothing, and a long run of leading zeros is harmless. A zero
  // does not end the search; a later occurrence may still supply the line.
  const Line lines[] = {
      {"client:42", "client", 42},
      {"CLIENT:7 and client:9", "client", 7},
      {"client:0", "client", L{}},
      {"client: 42", "client", L{}},
      {"client:", "client", L{}},
      {"client", "client", L{}},
      {"client:0 then client:5", "client", 5},
      {"client:007x", "client", 7},
      {"client:4294967295", "client", 4294967295u},
      {"client:4294967296", "client", L{}},
      {"client:00000000000000000000012", "client", 12},
      {"myclient:3", "client", 3},  // a plain substring: no word test here
      {"client::3", "client", L{}},
      {"client:x client:8", "client", 8},
  };
  for (const Line& l : lines) EXPECT_EQ(line_after_term(l.prompt, l.term), l.want) << l.prompt;

  using V = std::vector<std::string_view>;
  struct Split {
    std::string prompt;
    V want;
  };
  // Slash, dot and underscore hold a token together, while a colon, a hyphen and bytes outside
  // ASCII split it; a dot or colon at the end is not kept. This is why a::b yields two candidates
  // for the symbol lookup but src/a.rs stays one.
  const Split splits[] = {
      {"fix src/a.rs: x_y, Config!", V{"fix", "src/a.rs", "x_y", "Config"}},
      {"  ", V{}},
      {"caf\xC3\xA9-bar", V{"caf", "bar"}},
      {"a::b", V{"a", "b"}},
      {"line 7", V{"line", "7"}},
  };
  for (const Split& s : splits) EXPECT_EQ(split_prompt_tokens(s.prompt), s.want) << s.prompt;

  struct Cue {
    std::string prompt;
    bool want;
  };
  // Cue words are cut differently from prompt tokens: a slash separates them, so repo/map holds
  // the cue `repo`, although split_prompt_tokens would keep it as one token. Underscores and
  // digits still extend a word, which rules out overview_doc and codebase2.
  const Cue cues[] = {
      {"give me an overview of the codebase", true},
      {"repo-map", true},
      {"REPO", true},
      {"Overview", true},
      {"the ARCHITECTURE?", true},
      {"overview_doc", false},
      {"a repo_map", false},
      {"repo/map", true},
      {"mapping", false},
      {"repos", false},
      {"codebase2", false},
      {"", false},
  };
  for (const Cue& c : cues) EXPECT_EQ(has_repo_map_cue(c.prompt), c.want) << c.prompt;

  PathHint hint{"src/net/client.rs", "client", PathHintKind::StemLineAlias};
  const Line hinted[] = {
      {"src/net/client.rs:3 line 9", "", 3}, {"client:4 line 9", "", 4}, {"see LINE 7", "", 7},
      {"line 0 then line 8", "", 8},         {"line x7", "", L{}},       {"line", "", L{}},
  };
  for (const Line& l : hinted) EXPECT_EQ(prompt_line_hint(l.prompt, &hint), l.want) << l.prompt;
  EXPECT_EQ(prompt_line_hint("client:4 line 9", nullptr), 9u);
}

TEST(PromptSignal, FixedTextsAndLayout) {
  EXPECT_EQ(no_hint_message(),
            "Prompt-context signal: no high-confidence hint\nEvidence: no exact file, symbol, or repo-map cue matched "
            "the prompt\n\nSuggested next step: use `search_symbols(...)` for likely names or `search_text(...)` for "
            "code/content search.");
  EXPECT_EQ(format_prompt_signal("heuristic", "e", "body\n"),
            "Prompt-context signal: heuristic\nEvidence: e\n\nbody\n");
  // The body is appended exactly as given: `M` gets no newline after it, and the `body` case above
  // keeps just the one it brought.
  EXPECT_EQ(format_repo_map_signal("M"),
            "Prompt-context signal: high-confidence\nEvidence: repo-map request phrase matched in the prompt\n\nM");
  struct Row {
    PathHint hint;
    std::string label, evidence;
  };
  // The label grades how specific the match is: an exact path or a qualified symbol is high, a
  // module or path alias medium, and a basename or stem with a line only heuristic. An exact path
  // carries no alias, so its evidence names the path alone.
  const Row rows[] = {
      {{"a.rs", O{}, PathHintKind::ExactPath}, "high-confidence", "exact path `a.rs` matched in the prompt"},
      {{"p", "m", PathHintKind::ModuleAlias}, "medium-confidence", "module alias `m` resolved to `p`"},
      {{"p", "m", PathHintKind::PathAlias}, "medium-confidence", "path alias `m` resolved to `p`"},
      {{"p", "m", PathHintKind::Basename}, "heuristic", "basename `m` matched `p`"},
      {{"p", "m", PathHintKind::StemLineAlias}, "heuristic", "stem+line alias `m` matched `p`"},
      {{"p", "m", PathHintKind::QualifiedSymbolAlias},
       "high-confidence",
       "qualified symbol alias `m` resolved within `p`"},
  };
  for (const Row& r : rows) {
    const auto [label, evidence] = describe_path_hint(r.hint);
    EXPECT_EQ(label, r.label);
    EXPECT_EQ(evidence, r.evidence);
  }
}

TEST(SidecarQueries, PromptContextRecord) {
  struct Row {
    std::string query;
    O refusal;
    std::string text;
  };
  // A plus sign decodes to a space and %2B to a real plus, so a%20b+c%2B becomes `a b c+`. Field
  // names are case-sensitive and unknown ones are ignored, but a second `text` is refused. An
  // empty value is still a present field, which keeps `text=` apart from a missing one.
  const Row rows[] = {
      {"text=a%20b+c%2B", O{}, "a b c+"},
      {"text=", O{}, ""},
      {"x=1&text=hi&prompt=no", O{}, "hi"},
      {"", "missing field `text`", ""},
      {"txt=a", "missing field `text`", ""},
      {"Text=a", "missing field `text`", ""},
      {"text=a&text=b", "duplicate field `text`", ""},
  };
  for (const Row& r : rows) {
    auto got = deserialize_prompt_context_query(r.query);
    if (r.refusal) {
      // ASSERT leaves the test on a mismatch, so the std::get below is not reached with the wrong
      // alternative, where it would throw.
      ASSERT_TRUE(std::holds_alternative<QueryRefusal>(got)) << r.query;
      EXPECT_EQ(std::get<QueryRefusal>(got).reason, *r.refusal) << r.query;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PromptContextQuery>(got)) << r.query;
    EXPECT_EQ(std::get<PromptContextQuery>(got).text, r.text) << r.query;
  }
}

// The hand-made project the analysis rows run on.
th::SidecarContext sample_project() {
  const auto method = parsing::SymbolKind::Method;
  th::SidecarContext c;
  // The entries collide on purpose: a.rs is a substring of data.rs, two directories hold a mod.rs,
  // and `helper` is defined outside client.rs. src/main.rs defines `test`, `this`, `index`, `get`
  // and `ab`, so a prompt made of those words shows that they are refused as tokens and not merely
  // unknown. Renaming or adding a file can change which hint the rows below get.
  c.index = li::new_shared_index(testkit::hand_index({
      {"a.rs", LanguageId::Rust, {{"a_top"}}, {}, {}},
      {"data.rs", LanguageId::Rust, {{"data_top"}}, {}, {}},
      {"index.ts", LanguageId::TypeScript, {{"top_index"}}, {}, {}},
      {"lib/other.rs", LanguageId::Rust, {{"outside_src"}}, {}, {}},
      {"mod.py", LanguageId::Python, {{"modfn"}}, {}, {}},
      {"pkg/__init__.py", LanguageId::Python, {{"pkg_init"}}, {}, {}},
      {"pkg/sub/__init__.py", LanguageId::Python, {{"sub_fn"}}, {}, {}},
      {"src/a/mod.rs", LanguageId::Rust, {{"helper"}}, {}, {}},
      {"src/b/mod.rs", LanguageId::Rust, {{"other_helper"}}, {}, {}},
      {"src/lib.rs", LanguageId::Rust, {{"lib_root"}}, {{"analyze"}}, {}},
      {"src/main.rs",
       LanguageId::Rust,
       {{"run_main"}, {"test"}, {"this"}, {"index"}, {"get"}, {"ab"}},
       {{"analyze"}},
       {}},
      // The same name twice in one file is one candidate.
      {"src/net/client.rs",
       LanguageId::Rust,
       {{"analyze"},
        {"Client", parsing::SymbolKind::Struct},
        {"analyze", method, 1},
        {"config"},
        {"utf8"},
        {"x_y"},
        {"Foo"}},
       {{"helper"}},
       {}},
      {"web/components/Button/index.tsx", LanguageId::TypeScript, {{"Button"}}, {}, {}},
  }));
  // Each context gets its own counters, because the counter test compares exact totals and must
  // start from zero.
  c.token_stats = analytics::new_token_stats();
  return c;
}

// Describes one outcome of the analysis. The kind decides which other fields are read: Empty,
// NoHint and Map need none, File needs a path, and Symbol needs a name while its path and line may
// stay empty.
struct Want {
  enum Kind { Empty, NoHint, Map, File, Symbol } kind;
  std::string label, evidence;
  std::string name;  // Symbol: the token or symbol
  O path;            // File and Symbol: the hinted path
  L line;
};

// Builds the wanted text by running the renderers on the same context, so the rows check which
// query the analysis makes and under which label, not the wording of the rendered body. A change
// in a renderer moves both sides together.
std::string expected(const th::SidecarContext& c, const Want& w) {
  switch (w.kind) {
    case Want::Empty:
      return "";
    case Want::NoHint:
      return std::string(no_hint_message());
    case Want::Map:
      return format_repo_map_signal(std::get<std::string>(th::build_repo_map(c)));
    case Want::File: {
      th::OutlineQuery q;
      // A File row must set its path; this dereference has no check for an empty optional.
      q.path = *w.path;
      // This budget has to agree with the one the analysis passes for a file hint, or a longer
      // outline could be cut at a different place.
      q.max_tokens = 160;
      return format_prompt_signal(w.label, w.evidence,
                                  std::get<std::string>(th::render_file_context(c, q, true, true)));
    }
    case Want::Symbol: {
      th::SymbolContextQuery q;
      q.name = w.name;
      // Assigned as an optional: with no path the lookup covers the whole index, which is what a
      // token without a file hint asks for.
      q.path = w.path;
      q.symbol_line = w.line;
      return format_prompt_signal(w.label, w.evidence, th::render_symbol_context(c, q, true, true));
    }
  }
  return {};
}

// The stages run from the most to the least specific: a qualified symbol, then a file hint, which
// a symbol token may join, then a token alone, then the repo map, and last the no-hint text. An
// ambiguous match does not pick a winner but leaves the decision to a later stage, as with two
// qualified names or the two mod.rs files.
TEST(PromptAnalysis, EachStageAndItsTieBreaks) {
  const th::SidecarContext c = sample_project();
  const std::string client = "src/net/client.rs";
  const std::string qualified =
      "qualified symbol alias `crate::net::client::analyze` resolved within `src/net/client.rs`";
  // Serves both as the whole evidence of a file hint and as the first half of the evidence when a
  // symbol token is found beside it.
  const std::string basename = "basename `client.rs` matched `src/net/client.rs`";
  auto token_only = [](const std::string& t) {
    return Want{Want::Symbol, "heuristic", "symbol token `" + t + "` matched somewhere in the index", t, O{}, L{}};
  };
  struct Row {
    std::string prompt;
    Want want;
  };
  // With crate::net::client::analyzer the qualified name fails on the extra letter, the module
  // alias crate::net::client fails because its next colon has no digit behind it, and none of the
  // tokens `crate`, `net`, `client` and `analyzer` is a symbol, so no hint remains. In
  // crate::main::run_main the colons free `run_main` as a token, whereas pkg.pkg_init stays one
  // token and finds nothing. `look at data.rs` reports a.rs, since that path comes first and its
  // text occurs inside data.rs.
  const Row rows[] = {
      {" \n\t\r\n ", {Want::Empty}},
      {"\xE3\x80\x80\xC2\x85 \xE2\x80\xA8", {Want::Empty}},  // Unicode white space only
      // Qualified symbol.
      {"why does crate::net::client::analyze fail?",
       {Want::Symbol, "high-confidence", qualified, "analyze", client, L{}}},
      {"crate::net::client::analyze:42", {Want::Symbol, "high-confidence", qualified, "analyze", client, 42}},
      {"\ncrate::net::client::analyze line 5\n", {Want::Symbol, "high-confidence", qualified, "analyze", client, 5}},
      {"crate::net::client::analyze.x", {Want::NoHint}},
      {"crate::net::client::analyze/x", {Want::NoHint}},
      {"crate::net::client::analyzer", {Want::NoHint}},
      {"crate::net::client::analyze_", {Want::NoHint}},
      {"crate::net::client::analyze9", {Want::NoHint}},
      // Two qualified names: the token stage decides.
      {"crate::net::client::analyze or crate::a::helper", token_only("analyze")},
      // Roots have no module path.
      {"crate::main::run_main", token_only("run_main")},
      {"pkg.pkg_init", {Want::NoHint}},
      {"mod.modfn", {Want::NoHint}},
      {"lib::other::outside_src", token_only("outside_src")},
      // Files. The exact test is a substring test, in path order.
      {"look at data.rs", {Want::File, "high-confidence", "exact path `a.rs` matched in the prompt", "", "a.rs"}},
      {"SRC/Main.RS",
       {Want::File, "high-confidence", "exact path `src/main.rs` matched in the prompt", "", "src/main.rs"}},
      {"in crate::net::client we",
       {Want::File, "medium-confidence", "module alias `crate::net::client` resolved to `src/net/client.rs`", "",
        client}},
      {"pkg.sub",
       {Want::File, "medium-confidence", "module alias `pkg.sub` resolved to `pkg/sub/__init__.py`", "",
        "pkg/sub/__init__.py"}},
      {"web/components/Button",
       {Want::File, "medium-confidence",
        "module alias `web/components/Button` resolved to `web/components/Button/index.tsx`", "",
        "web/components/Button/index.tsx"}},
      {"src/net/client:42",
       {Want::File, "medium-confidence", "path alias `src/net/client` resolved to `src/net/client.rs`", "", client}},
      {"client.rs", {Want::File, "heuristic", basename, "", client}},
      {"Client.RS please", {Want::File, "heuristic", basename, "", client}},
      {"client:42", {Want::File, "heuristic", "stem+line alias `client` matched `src/net/client.rs`", "", client}},
      {"client:0", {Want::NoHint}},
      {"client: 42", {Want::NoHint}},
      {"mod.rs", {Want::NoHint}},  // two files of that name
      // A hint and a token.
      {"fix analyze in client.rs",
       {Want::Symbol, "heuristic", basename + "; symbol token `analyze` found in the index", "analyze", client, L{}}},
      {"fix analyze in client.rs at LINE 7",
       {Want::Symbol, "heuristic", basename + "; symbol token `analyze` found in the index", "analyze", client, 7}},
      {"client.rs:12 analyze line 7",
       {Want::Symbol, "heuristic", basename + "; symbol token `analyze` found in the index", "analyze", client, 12}},
      {"analyze in client.rs line 0",
       {Want::Symbol, "heuristic", basename + "; symbol token `analyze` found in the index", "analyze", client, L{}}},
      // A token that the hinted file does not define: the renderer says so.
      {"helper in client.rs",
       {Want::Symbol, "heuristic", basename + "; symbol token `helper` found in the index", "helper", client, L{}}},
      // Tokens alone.
      {"Frobnicate then analyze", token_only("analyze")},
      {"config", token_only("config")},
      {"utf8", token_only("utf8")},
      {"x_y", token_only("x_y")},
      {"Foo", token_only("Foo")},
      {"test this index get ab", {Want::NoHint}},
      {"helper.rs run/main", {Want::NoHint}},
      // The map, only when nothing else matched.
      {"give me an overview of the codebase", {Want::Map}},
      {"repo-map", {Want::Map}},
      {"Overview", {Want::Map}},
      {"REPO", {Want::Map}},
      {"overview_doc", {Want::NoHint}},
      {"analyze the architecture", token_only("analyze")},
      {"zzzz qqqq", {Want::NoHint}},
      {"\xFF\xFE", {Want::NoHint}},
  };
  for (const Row& r : rows) {
    // The compared texts are long and do not always contain the prompt, so the trace is what
    // identifies a failing row.
    SCOPED_TRACE(r.prompt);
    auto got = analyze_prompt_context(c, {r.prompt});
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), expected(c, r.want));
  }
  // "Config" is no symbol here ("config" is), so the next token is tried: none passes.
  EXPECT_EQ(std::get<std::string>(analyze_prompt_context(c, {"where is Config used"})), no_hint_message());
}

TEST(PromptAnalysis, CountersEmptyIndexNoiseAndAVanishedFile) {
  th::SidecarContext c = sample_project();
  // The renderers count: a file hint as a read, a symbol as a search hit.
  (void)analyze_prompt_context(c, {"client.rs"});
  (void)analyze_prompt_context(c, {"fix analyze"});
  (void)analyze_prompt_context(c, {"zzzz"});
  // The three prompts give one file hint, one symbol and no hint. Exact totals of one read and one
  // search therefore also show that a prompt without a hint counts as neither. No call to
  // expected() may come before this, since it runs the renderers itself.
  EXPECT_EQ(handle_stats(c).read_fires, 1u);
  EXPECT_EQ(handle_stats(c).grep_fires, 1u);

  // 200 KB of noise from bytes no path, symbol or cue word here holds.
  std::mt19937 rng(7);
  // The alphabet lacks vowels, dots and underscores, while each sample path has a dot and each
  // sample symbol a vowel or an underscore, so no chance match is possible. The fixed seed and the
  // plain modulo give the same noise on every platform.
  const std::string_view alphabet = "qzjxkvwQZJXKVW0123456789 !?#&()\n";
  std::string noise;
  while (noise.size() < 200000) noise += alphabet[rng() % alphabet.size()];
  EXPECT_EQ(std::get<std::string>(analyze_prompt_context(c, {noise})), no_hint_message());
  th::SidecarContext empty;
  empty.index = li::new_shared_index(li::new_empty_live_index());
  empty.token_stats = analytics::new_token_stats();
  // The same prompt would match both a basename and a symbol in the sample project; with no files
  // neither stage has anything to find.
  EXPECT_EQ(std::get<std::string>(analyze_prompt_context(empty, {"client.rs analyze"})), no_hint_message());

  // The hinted file is gone from disk since it was indexed: the freshness
  // check drops it and the answer is the renderer's 404.
  testkit::TempDir root;
  // The directory is created but the file is not, so only the file itself is missing under the
  // root.
  std::filesystem::create_directories(root.path() / "src/net");
  auto index = testkit::hand_index({{"src/other.rs", LanguageId::Rust, {{"other"}}, {}, {}}});
  li::IndexedFile gone;
  gone.relative_path = "src/net/client.rs";
  gone.mtime = 1700000000;
  gone.size = 10;
  // Called once the path is set and before the record is moved into the index, the same order as
  // in record() further down.
  li::fill_lowered_names(gone);
  li::add_file_derived_entries(index, "src/net/client.rs", std::move(gone));
  th::SidecarContext on_disk;
  on_disk.index = li::new_shared_index(std::move(index));
  on_disk.token_stats = analytics::new_token_stats();
  // Points the context at a real directory; sample_project() leaves the root at its default
  // because its files exist only in the index.
  on_disk.repo_root = root.path();
  const auto a = answer_prompt_context(on_disk, "text=client.rs");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.content_type, "");
  // Loads the index afresh to show that the drop reached the shared index, so later requests no
  // longer see the file either.
  EXPECT_EQ(li::load_live_index(*on_disk.index)->file("src/net/client.rs"), nullptr);
}

// The path forms each version keeps are rebuilt from the last version's:
// an added path, a removed one and a path whose language changed must all
// be seen by the next prompt, and the older version keeps its own answer.
TEST(PromptAnalysis, FollowsFileUpdates) {
  th::SidecarContext c = sample_project();
  // The records carry no symbols, so replacing a file also removes the ones it had. The prompts
  // below name none of them, which leaves the path forms as the only thing that can change an
  // answer.
  auto record = [](const std::string& path, LanguageId language) {
    li::IndexedFile f;
    f.relative_path = path;
    f.language = language;
    li::fill_lowered_names(f);
    return f;
  };
  // Keeps the first two lines, signal and evidence, by searching for the second newline from just
  // after the first. The rendered body is left out because it depends on the file's contents. An
  // answer without a newline comes back whole, since npos + 1 wraps to 0.
  auto hint_of = [&](const std::string& prompt) {
    const std::string answer = std::get<std::string>(analyze_prompt_context(c, {prompt}));
    return answer.substr(0, answer.find('\n', answer.find('\n') + 1));
  };
  const std::string module_hint =
      "Prompt-context signal: medium-confidence\nEvidence: module alias `pkg.sub` resolved to `pkg/sub/__init__.py`";
  const std::string no_hint = std::string(no_hint_message()).substr(0, no_hint_message().find('\n', no_hint_message().find('\n') + 1));
  EXPECT_EQ(hint_of("explain pkg.sub please"), module_hint);
  EXPECT_EQ(hint_of("open server.rs"), no_hint);

  li::replace_indexed_file(*c.index, "src/net/server.rs", record("src/net/server.rs", LanguageId::Rust));
  const std::string server_hint =
      "Prompt-context signal: heuristic\nEvidence: basename `server.rs` matched `src/net/server.rs`";
  EXPECT_EQ(hint_of("open server.rs"), server_hint);
  // Must be taken between adding server.rs and removing it: this is the older version that is
  // queried again at the end.
  const auto with_server = li::load_live_index(*c.index);
  // Same path, another language: its module path goes.
  li::replace_indexed_file(*c.index, "pkg/sub/__init__.py", record("pkg/sub/__init__.py", LanguageId::Go));
  // Go has no module path, so `pkg.sub` stops being an alias although the file is still indexed
  // under the same path.
  EXPECT_EQ(hint_of("explain pkg.sub please"), no_hint);
  li::replace_indexed_file(*c.index, "pkg/sub/__init__.py", record("pkg/sub/__init__.py", LanguageId::Python));
  // Going back to Python must restore the alias, which shows that a change of language is noticed
  // in both directions.
  EXPECT_EQ(hint_of("explain pkg.sub please"), module_hint);
  li::remove_indexed_file(*c.index, "src/net/server.rs");
  EXPECT_EQ(hint_of("open server.rs"), no_hint);

  th::SidecarContext old = c;
  // Gives the copied context a shared index of its own, made from the kept version, so this query
  // runs apart from the newer index that c still uses.
  old.index = li::new_shared_index(li::clone_live_index(*with_server));
  const std::string answer = std::get<std::string>(analyze_prompt_context(old, {"open server.rs"}));
  EXPECT_TRUE(answer.starts_with(server_hint)) << answer;
}

TEST(PromptEndpointBody, QueryDecodingAndStatuses) {
  const th::SidecarContext c = sample_project();
  struct Row {
    std::string query;
    int status;
    std::string body;
    std::string_view type;
  };
  const std::string pre = "Failed to deserialize query string: ";
  // Only a missing or repeated field is a 400. Text that decodes to nothing but white space, such
  // as `+++`, is a valid request with an empty 200 answer, and %FF%FE, which is not UTF-8, gets
  // the ordinary no-hint text.
  const Row rows[] = {
      {"", 400, pre + "missing field `text`", kTextType},
      {"txt=a", 400, pre + "missing field `text`", kTextType},
      {"text=a&text=b", 400, pre + "duplicate field `text`", kTextType},
      {"text=+++", 200, "", kTextType},
      {"text=%0A%20", 200, "", kTextType},
      {"text=", 200, "", kTextType},
      {"text=%FF%FE", 200, std::string(no_hint_message()), kTextType},
      {"text=zzzz+qqqq&other=1", 200, std::string(no_hint_message()), kTextType},
  };
  for (const Row& r : rows) {
    const SidecarAnswer a = answer_prompt_context(c, r.query);
    EXPECT_EQ(a.status, r.status) << r.query;
    EXPECT_EQ(a.body, r.body) << r.query;
    EXPECT_EQ(a.content_type, r.type) << r.query;
  }
  // Decoded before the analysis: "%2E" is the dot of client.rs.
  EXPECT_EQ(answer_prompt_context(c, "text=client%2Ers").body, answer_prompt_context(c, "text=client.rs").body);
  // Equal bodies alone would also pass if both requests failed in the same way; the prefix proves
  // that a hint was found.
  EXPECT_TRUE(answer_prompt_context(c, "text=client%2Ers").body.starts_with("Prompt-context signal: heuristic\n"));
}

}  // namespace
}  // namespace tessarin::sidecar
