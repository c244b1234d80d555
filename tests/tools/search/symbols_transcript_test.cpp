// search_symbols over a real project: call → exact answer and outcome class,
// browse order, the noise note, limits, filters and the records.
#include <gtest/gtest.h>

#include "analytics/token_stats.h"
#include "search_fixture.h"
#include "tools/core/session_inventory.h"

namespace tessarin::tools::search_tools::testing {
namespace {

using ojson = nlohmann::ordered_json;

// Pins down the full text of search_symbols answers on the shared fixture project. Most cases are
// rows that expect_rows sends through the tool's handler, comparing the complete answer and its
// outcome class; the others call the tool directly to look at limits, recorded usage and argument
// errors. Each test builds its own SearchFixture, so a changed index state or a recorded call does
// not carry over to the next. Line numbers and counts in the expected texts come from the
// fixture's sources and have to change with them.
const std::string kTip =
    "\nTip: get_symbol (body) | get_symbol_context (callers/callees) | get_file_context (file overview)";
const std::string kRequired = "search_symbols requires at least one of: query, kind, or path_prefix";

// The query goes in three times exactly as given, without escaping: a query that contains quotes
// shows them bare inside query="...". An empty query gives a pair of empty quotes in the first
// sentence.
std::string no_match(const std::string& q) {
  return "No symbols matching '" + q + "'. Try: search_text(query=\"" + q + "\") for text matches, or explore(query=\"" +
         q + "\") for concept-based discovery." + kTip;
}

// The tiers show in the scores: 1.00 for an exact name, 0.85 for a prefix, 0.70 for a substring,
// with case ignored, so circle finds Circle. Queries and languages are trimmed first, so a blank
// query counts as missing. An empty kind still counts as given and passes the required-input
// check, then ends as an empty result. An unsupported language is answered with the list of names
// and the outcome class found.
TEST(SearchSymbolsTranscript, TiersFiltersAndRefusals) {
  // One fixture serves the whole table, since these rows change neither the files nor the index
  // state.
  SearchFixture f;
  expect_rows(f, {
    {"search_symbols", ojson::object(), kRequired, "invalid_request"},
    {"search_symbols", {{"query", " \t "}}, kRequired, "invalid_request"},
    {"search_symbols", {{"kind", ""}}, no_match(""), "empty_result"},
    // Vendor copies are kept out and counted.
    {"search_symbols", {{"query", "Circle"}},
     R"t(Trust: exact | current index | parsed | full for current scope; 2 noise-filtered match(es) suppressed
Scope: repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/shapes.rs:5`, `src/shapes.rs:13`

2 matches in 1 files
── Exact matches ──
  5: struct Circle  (src/shapes.rs)  [1.00]

── Substring matches ──
  13: impl Shape for Circle  (src/shapes.rs)  [0.70])t" + kTip, "found"},
    {"search_symbols", {{"query", "circle"}, {"include_vendor", true}, {"include_personal_tooling", "1"}},
     R"t(Trust: exact | current index | parsed | full for current scope
Scope: repo-wide; tests filtered; generated filtered; vendor included; personal tooling included
Evidence: symbol anchors `src/shapes.rs:5`, `vendor/shapes.rs:5`, `src/shapes.rs:13`

4 matches in 2 files
── Exact matches ──
  5: struct Circle  (src/shapes.rs)  [1.00]
  5: struct Circle  (vendor/shapes.rs)  [1.00]

── Substring matches ──
  13: impl Shape for Circle  (src/shapes.rs)  [0.70]
  13: impl Shape for Circle  (vendor/shapes.rs)  [0.70])t" + kTip, "found"},
    {"search_symbols", {{"query", "  parse "}},
     R"t(Trust: constrained (prefix tier) | current index | parsed | full for current scope
Scope: repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/lib.rs:6`

1 matches in 1 files
── Prefix matches ──
  6: fn parse_config  (src/lib.rs)  [0.85])t" + kTip, "found"},
    {"search_symbols", {{"query", "config"}},
     R"t(Trust: heuristic (substring tier) | current index | parsed | full for current scope
Scope: repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/lib.rs:6`

1 matches in 1 files
── Substring matches ──
  6: fn parse_config  (src/lib.rs)  [0.70])t" + kTip, "found"},
    // A test module's symbols only with include_tests; a miss counts them.
    {"search_symbols", {{"query", "works"}},
     "No symbols matching 'works' in source code. 1 match(es) found in test modules \xE2\x80\x94 set "
     "include_tests=true to include them." + kTip, "empty_result"},
    {"search_symbols", {{"query", "works"}, {"include_tests", "true"}},
     R"t(Trust: heuristic (substring tier) | current index | parsed | full for current scope
Scope: repo-wide; tests included; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/lib.rs:32`

1 matches in 1 files
── Substring matches ──
  32: fn parse_config_works  (src/lib.rs)  [0.70])t" + kTip, "found"},
    // A limit of 0 shows nothing but counts what it found.
    {"search_symbols", {{"query", "config"}, {"limit", "0"}}, "1 matches (showing 0)" + kTip, "found"},
    {"search_symbols", {{"query", "a"}, {"limit", 2}},
     R"t(Match type: constrained (prefix tier)
Source authority: current index
Parse state: parsed
Completeness: truncated by result cap (13 more omitted); 6 noise-filtered match(es) suppressed
Scope: repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/shapes.rs:14`, `src/shapes.rs:20`

2 matches in 1 files
── Prefix matches ──
  14: fn area  (src/shapes.rs)  [0.85]
  20: fn area  (src/shapes.rs)  [0.85])t" + kTip, "found"},
    {"search_symbols", {{"query", "x"}, {"language", "cobol"}},
     "Unsupported language filter. Use one of: Rust, Python, JavaScript, TypeScript, Go, Java, C, C++, C#, Ruby, PHP, "
     "Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, Markdown, Env, HTML, CSS, SCSS.",
     "found"},
    {"search_symbols", {{"query", "format"}, {"language", " typescript "}},
     R"t(Trust: constrained (prefix tier) | current index | parsed | full for current scope
Scope: repo-wide; language `TypeScript`; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `web/format.ts:1`

1 matches in 1 files
── Prefix matches ──
  1: fn formatName  (web/format.ts)  [0.85])t" + kTip, "found"},
    {"search_symbols", {{"query", "r\u00e9sum\u00e9 \"q\""}}, no_match("r\u00e9sum\u00e9 \"q\""), "empty_result"},
    {"search_symbols", {{"query", "shape"}, {"path_prefix", "./src\\"}, {"max_tokens", "20"}},
     "Trust: exact | current index | parsed | full for current scope\n\n[truncated] Truncated at ~20 tokens. Original "
     "output is ~161 tokens; budget is 20 tokens.\n",
     "found"},
  });
}

// Without a query there is nothing to rank by name, so each hit is listed under the prefix heading
// with 0.85. For path prefix src the order is the types, then constants, functions and modules,
// then the impl blocks, and the area methods last. The Evidence line takes the first three hits of
// that order.
TEST(SearchSymbolsTranscript, BrowseOrderExportedThenKindWeightThenLongNames) {
  SearchFixture f;
  // Browsing by kind spans the project, so the two area methods of the vendor copy are counted as
  // suppressed. With the prefix src they lie outside the scope and are not counted. The 17 there
  // are 7 symbols each from lib.rs and shapes.rs and 3 from util.rs; blob.rs adds none.
  expect_rows(f, {
    {"search_symbols", {{"kind", "fn"}},
     R"t(Trust: constrained (scoped browse) | current index | parsed | full for current scope; 2 noise-filtered match(es) suppressed
Scope: repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/lib.rs:10`, `web/format.ts:1`, `py/tool.py:6`

12 matches in 6 files
── Prefix matches ──
  10: fn caller  (src/lib.rs)  [0.85]
  1: fn formatName  (web/format.ts)  [0.85]
  6: fn helper  (py/tool.py)  [0.85]
  5: fn only_qualified  (src/util.rs)  [0.85]
  6: fn parse_config  (src/lib.rs)  [0.85]
  10: fn rarely_called  (src/util.rs)  [0.85]
  3: fn render  (web/app.ts)  [0.85]
  1: fn scale  (src/util.rs)  [0.85]
  14: fn total  (src/lib.rs)  [0.85]
  2: fn run  (py/tool.py)  [0.85]
  14: fn area  (src/shapes.rs)  [0.85]
  20: fn area  (src/shapes.rs)  [0.85])t" + kTip, "found"},
    {"search_symbols", {{"path_prefix", "/src/"}},
     R"t(Trust: constrained (scoped browse) | current index | parsed | full for current scope
Scope: path prefix `src`; tests filtered; generated filtered; vendor filtered; personal tooling filtered
Evidence: symbol anchors `src/shapes.rs:5`, `src/shapes.rs:1`, `src/shapes.rs:9`

17 matches in 3 files
── Prefix matches ──
  5: struct Circle  (src/shapes.rs)  [0.85]
  1: trait Shape  (src/shapes.rs)  [0.85]
  9: struct Square  (src/shapes.rs)  [0.85]
  21: const NOTE  (src/lib.rs)  [0.85]
  22: const RAW  (src/lib.rs)  [0.85]
  10: fn caller  (src/lib.rs)  [0.85]
  5: fn only_qualified  (src/util.rs)  [0.85]
  6: fn parse_config  (src/lib.rs)  [0.85]
  10: fn rarely_called  (src/util.rs)  [0.85]
  1: fn scale  (src/util.rs)  [0.85]
  1: mod shapes  (src/lib.rs)  [0.85]
  14: fn total  (src/lib.rs)  [0.85]
  2: mod util  (src/lib.rs)  [0.85]
  13: impl Shape for Circle  (src/shapes.rs)  [0.85]
  19: impl Shape for Square  (src/shapes.rs)  [0.85]
  14: fn area  (src/shapes.rs)  [0.85]
  20: fn area  (src/shapes.rs)  [0.85])t" + kTip, "found"},
  });
  // At most 20 in browse mode, 100 at most whatever the limit.
  for (const auto& [args, cap] : std::vector<std::pair<ojson, std::size_t>>{
           {{{"path_prefix", "src"}, {"limit", 500}}, 17}, {{{"path_prefix", "src"}, {"limit", "7"}}, 7}}) {
    // The prefix src holds 17 symbols in all, so a limit of 500 returns the full 17, and a limit
    // of 7, given as text, cuts the list to 7.
    auto text = f.call("search_symbols", args)["content"][0]["text"].get<std::string>();
    // The leading line break ties the number to the start of its line; without it, a search for 7
    // matches would also succeed on 17 matches.
    EXPECT_TRUE(text.find("\n" + std::to_string(cap) + " matches in ") != std::string::npos) << text;
  }
}

// Usage is recorded from the complete answer, before max_tokens shortens it. A budget of 5 tokens
// therefore changes neither the recorded sizes nor the list of symbols.
TEST(SearchSymbolsTranscript, RecordsEveryListedHitAndTheAnswerSize) {
  SearchFixture f;
  auto out = f.call("search_symbols", {{"query", "Circle"}, {"max_tokens", 5}});
  // The full answer as it was before the cut.
  const std::string answer =
      "Trust: exact | current index | parsed | full for current scope; 2 noise-filtered match(es) suppressed\nScope: "
      "repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered\nEvidence: symbol "
      "anchors `src/shapes.rs:5`, `src/shapes.rs:13`\n\n2 matches in 1 files\n\xe2\x94\x80\xe2\x94\x80 Exact matches "
      "\xe2\x94\x80\xe2\x94\x80\n  5: struct Circle  (src/shapes.rs)  [1.00]\n\n\xe2\x94\x80\xe2\x94\x80 Substring "
      "matches \xe2\x94\x80\xe2\x94\x80\n  13: impl Shape for Circle  (src/shapes.rs)  [0.70]" + kTip;
  auto savings = f.server().token_stats->savings_by_tool_copy();
  EXPECT_EQ(savings["search_symbols"].served, answer.size() / 4);
  // The multiplication comes before the division, so the rounding differs from nine times served:
  // a size of 402 gives 1005 - 100 = 905, not 900.
  EXPECT_EQ(savings["search_symbols"].saved, 10 * answer.size() / 4 - answer.size() / 4);
  auto snap = f.server().session_inventory->snapshot_session_inventory();
  ASSERT_EQ(snap.summaries.size(), 1u);
  // For a search the summary entry carries the tool's name where a path would stand, with the same
  // token count as served above.
  EXPECT_EQ(snap.summaries[0], (PathEntry{"search_symbols", static_cast<std::uint32_t>(answer.size() / 4)}));
  // Both hits are listed in answer order, although the shortened text has no room for them.
  EXPECT_EQ(snap.listed_symbols, (std::vector<SymbolEntry>{{"src/shapes.rs", "Circle", 0},
                                                          {"src/shapes.rs", "impl Shape for Circle", 0}}));
  // Refusals record nothing.
  f.call("search_symbols", ojson::object());
  f.call("search_symbols", {{"query", "x"}, {"language", "klingon"}});
  // The single entry is the one from the Circle search. The unsupported language adds none either,
  // even though its outcome class is found.
  EXPECT_EQ(f.server().session_inventory->snapshot_session_inventory().summaries.size(), 1u);
}

TEST(SearchSymbolsTranscript, GateAndBadArguments) {
  SearchFixture f;
  // Changes the state object that the server already holds, so no new context is needed. It stays
  // at Loading for the rest of the test.
  f.state().set({IndexState::Loading, std::nullopt});
  expect_rows(f, {{"search_symbols", {{"query", "Circle"}}, "Index is loading... try again shortly.", "internal_failure"},
                  // The required-input check and the language come before the gate.
                  {"search_symbols", ojson::object(), kRequired, "invalid_request"},
                  {"search_symbols", {{"kind", "fn"}, {"language", "x"}},
                   "Unsupported language filter. Use one of: Rust, Python, JavaScript, TypeScript, Go, Java, C, C++, "
                   "C#, Ruby, PHP, Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, Markdown, Env, HTML, CSS, SCSS.",
                   "found"}});
  for (const auto& [args, message] : std::vector<std::pair<ojson, std::string>>{
           {{{"query", 3}}, "invalid type: integer `3`, expected a string"},
           {{{"query", "x"}, {"include_tests", "yes"}}, "expected boolean or \"true\"/\"false\", got \"yes\""},
           {{{"query", "x"}, {"limit", 4294967296u}}, "data did not match any variant of untagged enum NumOrStr"},
           {{{"query", "x"}, {"max_tokens", "1e3"}}, "invalid digit found in string"}}) {
    // These calls also run while the index is loading, which shows that arguments are read before
    // the gate. Two values sit just outside what is accepted: 4294967296 is one more than a 32-bit
    // unsigned number can hold, and 1e3 is refused because a number given as text has to consist
    // of digits.
    auto out = f.call("search_symbols", args);
    // A bad argument comes back as a protocol error, -32602 being the JSON-RPC code for invalid
    // params, and not as a tool result with an outcome class.
    EXPECT_EQ(out["error"]["code"], -32602) << args.dump();
    EXPECT_EQ(out["error"]["message"], "failed to deserialize parameters: " + message) << args.dump();
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools::testing
