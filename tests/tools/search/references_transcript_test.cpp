// find_references and find_dependents over a real project: call → exact
// answer and outcome class, then the records and the gate.
#include <gtest/gtest.h>

#include "analytics/token_stats.h"
#include "search_fixture.h"
#include "tools/core/session_inventory.h"

namespace tessarin::tools::search_tools::testing {
namespace {

using ojson = nlohmann::ordered_json;

// Two rows of ReferencesMode expect this text, one with kind "calls" and one with kind "ALL".
// Without a kind the same name gives nine references, so the pair pins what an unrecognised kind
// costs the caller. The adjacent literals join into one string, so a space lost at a seam changes
// the expected answer.
const char* kNoRefsUtil =
    "No references found for \"util\". Either the name is misspelled (try search_symbols(query=util)), it has no "
    "callers (public API, entry point, or dead code), or you wanted implementors (try find_references with "
    "mode=implementations).\n\nNote: no indexed references found, but search_text found 1 file(s) containing "
    "\"util\". The index may miss qualified-path calls (e.g., module::util()). Use search_text(query=\"util\") for "
    "full coverage.";

TEST(FindReferencesTranscript, ReferencesMode) {
  SearchFixture f;
  // Each row holds the tool, its arguments, the expected text and the outcome class. The raw
  // strings need the `t` delimiter because some answers contain `)"`, as in `util::in_string()"`,
  // which would end a plain raw string early. Whitespace inside them is part of the expected text,
  // including the space after `4:` in the helper row, so they must not be reindented or trimmed. A
  // complete list has the one-line Trust header. A list cut by max_per_file takes the long form
  // with an omitted count: with max_per_file 1, three references leave two omitted.
  expect_rows(f, {
    {"find_references", {{"name", "parse_config"}},
     R"t(Trust: constrained (repo-wide name match) | current index | parsed | full for current scope
Scope: repo-wide symbol token `parse_config`
Evidence: reference anchors `src/lib.rs:11`, `src/lib.rs:11`, `src/lib.rs:33`

3 references in 1 files  [1.00]

src/lib.rs
  10: pub fn caller() -> u32 {
  11:     parse_config("a") + parse_config("b")  [in fn caller]
  12: }
  10: pub fn caller() -> u32 {
  11:     parse_config("a") + parse_config("b")  [in fn caller]
  12: }
  32:     fn parse_config_works() {
  33:         assert_eq!(super::parse_config("x"), 1);  [in fn parse_config_works] [in macro]
  34:         assert_eq!(crate::util::only_qualified(2), 2);)t", "found"},
    {"find_references", {{"name", "parse_config"}, {"compact", "true"}, {"max_per_file", "1"}},
     R"t(Match type: constrained (repo-wide name match)
Source authority: current index
Parse state: parsed
Completeness: truncated by result cap; 2 reference(s) omitted
Scope: repo-wide symbol token `parse_config`
Evidence: reference anchors `src/lib.rs:11`, `src/lib.rs:11`, `src/lib.rs:33`

3 references to "parse_config" in 1 files
src/lib.rs
  :11   [in fn caller]
  ... and 2 more)t", "found"},
    // A name only written before "::": every occurrence comes from the
    // qualified scan, in code or in a comment or string.
    {"find_references", {{"name", "util"}},
     R"t(Trust: constrained (repo-wide name match) | current index | parsed | full for current scope
Scope: repo-wide symbol token `util`
Evidence: reference anchors `src/lib.rs:7`, `src/lib.rs:18`, `src/lib.rs:19`

9 references in 1 files  [1.00]

src/lib.rs
  7:     util::scale(input.len())            [qualified-path scan: confident]
  18: // util::rarely_called() may also be used here.[qualified-path scan: uncertain]
  19: /* util::in_block() */                  [qualified-path scan: uncertain]
  20: /// util::in_doc()                      [qualified-path scan: uncertain]
  21: pub const NOTE: &str = "util::in_string()";[qualified-path scan: uncertain]
  22: pub const RAW: &str = r#"util::in_raw()"#;[qualified-path scan: uncertain]
  25:         util::rarely_called() + util::rarely_called()[qualified-path scan: confident]
  25:         util::rarely_called() + util::rarely_called()[qualified-path scan: confident]
  34:         assert_eq!(crate::util::only_qualified(2), 2);[qualified-path scan: confident])t", "found"},
    // The reference index misses a call written inside a string literal.
    {"find_references", {{"name", "in_string"}},
     R"t(Trust: constrained (repo-wide name match) | current index | parsed | full for current scope
Scope: repo-wide symbol token `in_string`
Evidence: reference anchors `src/lib.rs:21`

1 references in 1 files  [1.00]

src/lib.rs
  21: pub const NOTE: &str = "util::in_string()";[qualified-path scan: uncertain])t", "found"},
    // An unknown kind word filters nothing but turns the scan off; "ALL" too.
    {"find_references", {{"name", "util"}, {"kind", "calls"}}, kNoRefsUtil, "empty_result"},
    {"find_references", {{"name", "util"}, {"kind", "ALL"}, {"symbol_kind", "fn"}}, kNoRefsUtil, "empty_result"},
    // With a path the scan does not run either.
    {"find_references", {{"name", "in_string"}, {"path", "src/lib.rs"}}, "Symbol not found in src/lib.rs: in_string",
     "not_found"},
    // limit 0 groups no indexed reference: header, file line and the note.
    {"find_references", {{"name", "parse_config"}, {"limit", 0}},
     "3 references across 1 files (showing 0)  [1.00]\n\n... and 1 more files\n\nNote: no indexed references found, "
     "but search_text found 1 file(s) containing \"parse_config\". The index may miss qualified-path calls (e.g., "
     "module::parse_config()). Use search_text(query=\"parse_config\") for full coverage.",
     "found"},
    // ... while qualified usages still fill the list.
    {"find_references", {{"name", "util"}, {"max_per_file", 0}, {"limit", 4294967295u}},
     R"t(Match type: constrained (repo-wide name match)
Source authority: current index
Parse state: parsed
Completeness: truncated by result cap; 9 reference(s) omitted
Scope: repo-wide symbol token `util`
Evidence: reference anchors `src/lib.rs:7`, `src/lib.rs:18`, `src/lib.rs:19`

9 references in 1 files  [1.00])t", "found"},
    {"find_references", {{"name", ""}},
     "No references found for \"\". Either the name is misspelled (try search_symbols(query=)), it has no callers "
     "(public API, entry point, or dead code), or you wanted implementors (try find_references with "
     "mode=implementations).",
     "empty_result"},
    {"find_references", {{"name", "scale_factor"}},
     "No references found for \"scale_factor\". Either the name is misspelled (try "
     "search_symbols(query=scale_factor)), it has no callers (public API, entry point, or dead code), or you wanted "
     "implementors (try find_references with mode=implementations).\n\nNote: no indexed references found, but "
     "search_text found 1 file(s) containing \"scale_factor\". The index may miss qualified-path calls (e.g., "
     "module::scale_factor()). Use search_text(query=\"scale_factor\") for full coverage.",
     "empty_result"},
    {"find_references", {{"name", "helper"}},
     R"t(Trust: constrained (repo-wide name match) | current index | parsed | full for current scope
Scope: repo-wide symbol token `helper`
Evidence: reference anchors `py/tool.py:3`

1 references in 1 files  [1.00]

py/tool.py
  2:     def run(self):
  3:         return helper()                   [in fn run]
  4: )t", "found"},
    {"find_references", {{"name", "parse_config"}, {"max_tokens", 30}},
     // A cut list is not full: the footer takes its long form.
     "Match type: constrained (repo-wide name match)\nSource authority: current index\nParse state: parsed\n\n"
     "[truncated] Truncated at ~30 tokens. Original output is ~173 tokens; budget is 30 tokens.\n",
     "found"},
  });
}

TEST(FindReferencesTranscript, SelectorsAndAdmission) {
  SearchFixture f;
  expect_rows(f, {
    {"find_references", {{"name", "area"}, {"path", "src/shapes.rs"}},
     "Ambiguous symbol selector for area in src/shapes.rs; pass `symbol_line` to disambiguate. Candidates: 14, 20",
     "ambiguous"},
    {"find_references", {{"name", "area"}, {"path", "src/shapes.rs"}, {"symbol_line", "14"}, {"kind", "call"}},
     R"t(Trust: exact | current index | parsed | full for current scope
Scope: path `src/shapes.rs`; exact selector line 14; reference kind `call`
Evidence: reference anchors `src/lib.rs:15`

1 references in 1 files  [1.00]

src/lib.rs
  14: pub fn total(items: &[shapes::Circle]) -> f64 {
  15:     items.iter().map(|c| c.area()).sum()  [in fn total]
  16: })t", "found"},
    {"find_references", {{"name", "nope"}, {"path", "src/shapes.rs"}}, "Symbol not found in src/shapes.rs: nope",
     "not_found"},
    {"find_references", {{"name", "nope"}, {"path", "src/nope.rs"}}, "File not found: src/nope.rs", "not_found"},
  });
  // A file kept as metadata only answers its notice, in both modes.
  for (const char* mode : {"references", "implementations"}) {
    auto out = f.call("find_references", {{"name", "blob"}, {"path", "src/blob.rs"}, {"mode", mode}});
    // Only the start of the notice is compared, so its remaining text can change without failing
    // here. The tool name and the path are part of that start and must stay.
    EXPECT_TRUE(out["content"][0]["text"].get<std::string>().starts_with(
        "degraded result (Tier 2 metadata-only): `find_references` cannot return symbol or reference data for "
        "`src/blob.rs`"));
    // The class is "found" even though the notice carries no references, so a caller can't tell a
    // degraded answer from a full one by the outcome class.
    EXPECT_EQ(out["_meta"]["tessarin/result_status"]["outcome_class"], "found");
  }
}

// Covers who implements a trait and what a type implements. The first row asks for 10 tokens and
// still expects the whole answer, so max_tokens doesn't cut this mode. limit counts implementation
// entries: with limit 1, one of four is printed and three are reported omitted, while the total
// and the anchors still describe the full result. With no direction given, the scope line shows
// `auto`. A known symbol without matches is empty_result, whereas a name the project doesn't
// define is not_found.
TEST(FindReferencesTranscript, ImplementationsMode) {
  SearchFixture f;
  expect_rows(f, {
    // Lines are 1-based and shown once: the impl blocks start on 13 and 19.
    {"find_references", {{"name", "Shape"}, {"mode", "implementations"}, {"max_tokens", 10}},
     R"t(Trust: constrained (implementations mode) | current index | parsed | full for current scope
Scope: repo-wide implementations for symbol token `Shape`; direction `auto`
Evidence: implementation anchors `src/shapes.rs:13`, `vendor/shapes.rs:13`, `src/shapes.rs:19`

4 implementation(s) found for "Shape"

trait/interface Shape:
  Circle (src/shapes.rs:13)
  Circle (vendor/shapes.rs:13)
  Square (src/shapes.rs:19)
  Square (vendor/shapes.rs:19))t", "found"},
    {"find_references", {{"name", "Shape"}, {"mode", "implementations"}, {"limit", 1}},
     R"t(Match type: constrained (implementations mode)
Source authority: current index
Parse state: parsed
Completeness: truncated by result cap (3 implementation entry(s) omitted)
Scope: repo-wide implementations for symbol token `Shape`; direction `auto`
Evidence: implementation anchors `src/shapes.rs:13`, `vendor/shapes.rs:13`, `src/shapes.rs:19`

4 implementation(s) found for "Shape"

trait/interface Shape:
  Circle (src/shapes.rs:13)

... and 3 more)t", "found"},
    {"find_references", {{"name", "Circle"}, {"mode", "implementations"}, {"direction", "type"}},
     R"t(Trust: constrained (implementations mode) | current index | parsed | full for current scope
Scope: repo-wide implementations for symbol token `Circle`; direction `type`
Evidence: implementation anchors `src/shapes.rs:13`, `vendor/shapes.rs:13`

2 implementation(s) found for "Circle"

trait/interface Shape:
  Circle (src/shapes.rs:13)
  Circle (vendor/shapes.rs:13))t", "found"},
    {"find_references", {{"name", "Circle"}, {"mode", "implementations"}, {"direction", "trait"}},
     "No implementations found for \"Circle\" \u2014 it is a class/struct, not an interface/trait.\nUse "
     "find_references with mode=\"references\" to find callers and usages instead.",
     "empty_result"},
    {"find_references", {{"name", "Shape"}, {"mode", "implementations"}, {"direction", "type"}},
     "No implementations found for \"Shape\"", "empty_result"},
    {"find_references", {{"name", "nope"}, {"mode", "implementations"}},
     "No implementations found for \"nope\" \u2014 this symbol is not defined in the indexed project (likely from an "
     "external dependency).\nUse search_text to find usages of this symbol in your code instead.",
     "not_found"},
  });
  // Only the exact word switches modes.
  for (const char* mode : {"Implementations", "impl", "references"}) {
    auto out = f.call("find_references", {{"name", "Shape"}, {"mode", mode}});
    // The scope line tells the modes apart: here it reads "repo-wide symbol token", where the
    // other mode writes "repo-wide implementations for symbol token". Comparing through that line
    // is enough to show which mode ran, and the mode word is printed on failure.
    EXPECT_TRUE(out["content"][0]["text"].get<std::string>().starts_with(
        "Trust: constrained (repo-wide name match) | current index | parsed | full for current scope\nScope: "
        "repo-wide symbol token `Shape`\n"))
        << mode;
  }
}

// Covers the text, compact, dot and mermaid forms, the two caps and the redirect for symbol
// queries. The outcome class is empty in every row here, unlike the find_references rows. limit
// caps files and max_per_file caps references inside a file, so a zero in one gives "1 more files"
// and in the other "4 more references". A name that is blank after trimming is ignored, but "
// scale " is trimmed to "scale" and answered with the redirect instead of the graph.
TEST(FindDependentsTranscript, FourFormatsLimitsAndRedirect) {
  SearchFixture f;
  // Shared by the full and compact text answers for src/util.rs. The dot and mermaid answers start
  // with their own graph syntax and don't carry it. The web/format.ts row spells the header out
  // because the path is part of it.
  const std::string header =
      "File-level dependency graph: 1 files depend on src/util.rs\nNeed symbol-level callers/usages instead? Use "
      "find_references(name=\"<symbol>\", path=\"<file>\").";
  // The default answer, expected by three rows. One of them passes format "DOT": format words are
  // case-sensitive, and an unknown one falls back to this text. The string is 416 bytes long,
  // which at four bytes per token is the 104 tokens named in the max_tokens row. That row keeps 10
  // * 4 = 40 bytes, ending at "files dep" in the middle of a word. Changing the fixture source
  // lines therefore changes these numbers too.
  const std::string full = header + R"t(

src/lib.rs
  7:     util::scale(input.len())   [call]
  25:         util::rarely_called() + util::rarely_called()   [call]
  25:         util::rarely_called() + util::rarely_called()   [call]
  34:         assert_eq!(crate::util::only_qualified(2), 2);   [call])t";
  expect_rows(f, {
    {"find_dependents", {{"path", "src/util.rs"}}, full, ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"format", "DOT"}, {"estimate", true}}, full, ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"name", "   "}, {"max_per_file", 80}}, full, ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"compact", true}}, header + "\n  src/lib.rs  (4 refs: call)", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"format", "dot"}, {"compact", true}},
     "digraph dependents {\n    rankdir=LR;\n    \"src/util.rs\" [shape=box, style=bold];\n    \"src/lib.rs\" -> "
     "\"src/util.rs\" [label=\"scale, rarely_called, only_qualified +1\"];\n}",
     ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"format", "mermaid"}},
     "flowchart LR\n    src_util_rs[\"src/util.rs\"]\n    src_lib_rs[\"src/lib.rs\"] -->|\"scale, rarely_called, "
     "only_qualified +1\"| src_util_rs",
     ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"limit", 0}}, header + "\n\n... and 1 more files", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"limit", "0"}, {"compact", true}}, header + "\n... and 1 more files", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"limit", 0}, {"format", "dot"}},
     "digraph dependents {\n    rankdir=LR;\n    \"src/util.rs\" [shape=box, style=bold];\n    \"... and 1 more\" -> "
     "\"src/util.rs\" [style=dashed];\n}",
     ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"limit", 0}, {"format", "mermaid"}},
     "flowchart LR\n    src_util_rs[\"src/util.rs\"]\n    more[\"... and 1 more files\"] --> src_util_rs", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"max_per_file", 0}}, header + "\n\nsrc/lib.rs\n  ... and 4 more references", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"max_per_file", 0}, {"compact", "true"}}, header + "\nsrc/lib.rs", ""},
    {"find_dependents", {{"path", "web/format.ts"}},
     "File-level dependency graph: 1 files depend on web/format.ts\nNeed symbol-level callers/usages instead? Use "
     "find_references(name=\"<symbol>\", path=\"<file>\").\n\nweb/app.ts\n  1: import { formatName } from "
     "\"./format\";   [import]",
     ""},
    // Paths match byte for byte.
    {"find_dependents", {{"path", "src\\util.rs"}},
     "No file-level dependents found for \"src\\util.rs\"\nTip: use find_references(name=\"<symbol>\", "
     "path=\"src\\util.rs\") for symbol-level callers/usages.",
     ""},
    {"find_dependents", {{"path", "./src/util.rs"}, {"format", "mermaid"}}, "No dependents found for \"./src/util.rs\"", ""},
    {"find_dependents", {{"path", ""}, {"format", "dot"}}, "No dependents found for \"\"", ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"name", " scale "}},
     "find_dependents is file-level only (it lists files that import \"src/util.rs\"). You supplied name=\"scale\", "
     "which is a symbol-level query. Use find_references(name=\"scale\") for who calls/uses that symbol, or call "
     "find_dependents with only path=\"src/util.rs\" for the file dependency graph.",
     ""},
    {"find_dependents", {{"path", "src/util.rs"}, {"max_tokens", "10"}},
     "File-level dependency graph: 1 files dep\n[truncated] Truncated at ~10 tokens. Original output is ~104 tokens; "
     "budget is 10 tokens.\n",
     ""},
  });
}

// Covers arguments that fail before a tool runs. They come back as a JSON-RPC error object and not
// as a tool result with an outcome class, and they leave no trace in the session inventory.
TEST(SearchToolsTranscript, BadArgumentsAreProtocolErrorsAndNothingRuns) {
  SearchFixture f;
  struct Bad {
    std::string tool;
    ojson args;
    std::string message;
  };
  // Numbers and booleans may arrive as strings, but the string must parse: "-1" fails for the
  // unsigned limit and "yes" is neither "true" nor "false". 4294967296 is one past the largest
  // 32-bit unsigned value; 4294967295 is accepted as a limit in ReferencesMode. `ojson::object()`
  // is written out because an empty `{}` would build a JSON null instead of an empty object.
  for (const Bad& b : std::vector<Bad>{
           {"find_dependents", {{"path", 3}}, "invalid type: integer `3`, expected a string"},
           {"find_dependents", {{"name", "x"}}, "missing field `path`"},
           {"find_dependents", ojson::object(), "missing field `path`"},
           {"find_references", {{"name", "x"}, {"limit", "-1"}}, "invalid digit found in string"},
           {"find_references", {{"name", "x"}, {"compact", "yes"}},
            "expected boolean or \"true\"/\"false\", got \"yes\""},
           {"find_references", {{"name", "x"}, {"symbol_line", 4294967296u}},
            "data did not match any variant of untagged enum NumOrStr"},
       }) {
    ojson out = f.call(b.tool, b.args);
    // Checked before the fields are read because indexing a non-const JSON value with a missing
    // key inserts a null, which would hide what the server really answered. ASSERT also ends the
    // test at the first row that gives no error.
    ASSERT_TRUE(out.contains("error")) << out.dump();
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(out["error"]["code"], -32602);
    EXPECT_EQ(out["error"]["message"], "failed to deserialize parameters: " + b.message) << b.args.dump();
  }
  // Checked once after the loop, so a record left by any of the six calls would fail it.
  EXPECT_TRUE(f.server().session_inventory->snapshot_session_inventory().summaries.empty());
}

// While the index isn't ready, each tool answers with the gate text alone: no trust header, no
// notes and no counters. The three find_references rows cover the repo-wide, implementations and
// path-selected calls, so a route that skips the gate shows up. Only the degraded status carries a
// reason, which follows "Index degraded: " unchanged.
TEST(SearchToolsTranscript, GateTextsComeAloneWithoutRecords) {
  SearchFixture f;
  struct Gate {
    IndexStatus status;
    std::string text;
  };
  for (const Gate& g : std::vector<Gate>{
           {{IndexState::Empty, std::nullopt}, "Index not loaded. Call index_folder to index a directory."},
           {{IndexState::Loading, std::nullopt}, "Index is loading... try again shortly."},
           {{IndexState::Degraded, "circuit breaker tripped: 9/10 files failed (90% > 20%)"},
            "Index degraded: circuit breaker tripped: 9/10 files failed (90% > 20%)"}}) {
    // Replaces the status on the same fixture, so the three states run one after another and
    // whatever a call records would add up until the checks after the loop.
    f.state().set(g.status);
    expect_rows(f, {{"find_references", {{"name", "parse_config"}}, g.text, "internal_failure"},
                    {"find_references", {{"name", "Shape"}, {"mode", "implementations"}}, g.text, "internal_failure"},
                    {"find_references", {{"name", "area"}, {"path", "src/shapes.rs"}}, g.text, "internal_failure"},
                    {"find_dependents", {{"path", "src/util.rs"}}, g.text, ""}});
    // The redirect needs no index.
    auto redirect = f.call("find_dependents", {{"path", "a"}, {"name", "b"}});
    // Sent while the gate is closed and still answered with the redirect, so the name check has to
    // stay ahead of the index check.
    EXPECT_TRUE(redirect["content"][0]["text"].get<std::string>().starts_with("find_dependents is file-level only"));
  }
  // Read after all three states, including the redirect calls. Gate answers and redirects must
  // both leave the inventory and the savings empty, or the session would count tokens for content
  // that was not delivered.
  auto snap = f.server().session_inventory->snapshot_session_inventory();
  EXPECT_TRUE(snap.summaries.empty());
  EXPECT_TRUE(snap.listed_symbols.empty());
  EXPECT_TRUE(f.server().token_stats->savings_by_tool_copy().empty());
}

// Pins what the counters store when the answer is cut. The order of calls matters: the savings are
// read after a single find_references call, before the implementations and dependents calls are
// made.
TEST(SearchToolsTranscript, TokenRecordsAreMeasuredBeforeTheCut) {
  // This text is 132 bytes including the final space, so integer division gives 33 tokens served
  // and the saving is 2 * 132 - 33 = 231. The trust, scope and evidence lines stand outside it and
  // aren't counted.
  SearchFixture f;
  // The rendered part of a references answer (without its provenance block).
  const std::string rendered = R"t(1 references in 1 files  [1.00]

py/tool.py
  2:     def run(self):
  3:         return helper()                   [in fn run]
  4: )t";
  // With a budget of one token almost nothing is sent, so a count taken after the cut could not
  // reach 33.
  f.call("find_references", {{"name", "helper"}, {"max_tokens", 1}});
  auto savings = f.server().token_stats->savings_by_tool_copy();
  ASSERT_TRUE(savings.contains("find_references"));
  EXPECT_EQ(savings["find_references"].served, rendered.size() / 4);
  EXPECT_EQ(savings["find_references"].saved, 2 * rendered.size() - rendered.size() / 4);
  // One call so far, so the counter stands at one.
  EXPECT_EQ(f.server().token_stats->read_fires.load(), 1u);
  // Implementations answers record nothing.
  f.call("find_references", {{"name", "Shape"}, {"mode", "implementations"}});
  f.call("find_dependents", {{"path", "src/util.rs"}, {"max_tokens", 10}});
  auto snap = f.server().session_inventory->snapshot_session_inventory();
  // Collected into a map so that the comparison doesn't depend on the order of the summaries. The
  // path field of these records holds the tool name.
  std::map<std::string, std::uint32_t> tokens;
  for (const auto& s : snap.summaries) tokens[s.path] = s.tokens;
  // Two entries for three calls, as the implementations answer adds none. 104 is the size of the
  // uncut dependents answer, although that call asked for 10 tokens.
  EXPECT_EQ(tokens, (std::map<std::string, std::uint32_t>{{"find_dependents", 104}, {"find_references", rendered.size() / 4}}));
  // The size is asserted first because the next check reads element 0. Only the references call
  // lists a symbol; neither Shape nor the dependents path may appear.
  ASSERT_EQ(snap.listed_symbols.size(), 1u);
  EXPECT_EQ(snap.listed_symbols[0], (SymbolEntry{"", "helper", 0}));
  EXPECT_EQ(f.server().token_stats->savings_by_tool_copy().size(), 1u);  // find_dependents saves nothing
}

}  // namespace
}  // namespace tessarin::tools::search_tools::testing
