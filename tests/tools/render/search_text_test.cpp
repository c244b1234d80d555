// search_text bodies: errors, no-match texts, the four layouts, context and
// caller lines, term labels and the usage filter.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/render/search_text.h"

namespace tessarin::tools::render {
namespace {

using namespace live_index::search;

// A match built without a symbol is a top-level one, which the layouts print or count apart from
// matches inside a symbol.
TextLineMatch m(std::uint64_t line, std::string text) { return TextLineMatch{std::move(text), line, std::nullopt}; }
TextLineMatch m(std::uint64_t line, std::string text, std::string sym, std::uint32_t s, std::uint32_t e,
                std::string kind = "fn") {
  return TextLineMatch{std::move(text), line, EnclosingSymbol{std::move(sym), std::move(kind), s, e}};
}
TextFileHit file(std::string path, std::vector<TextLineMatch> ms) {
  TextFileHit f;
  f.path = std::move(path);
  f.matches = std::move(ms);
  return f;
}
TextSearchResult result(std::string label, std::vector<TextFileHit> hits) {
  TextSearchResult r;
  r.label = std::move(label);
  // The matches have to be counted before the hits are moved into the result, since the moved-from
  // vector can no longer be relied on to hold them.
  for (const auto& h : hits) r.shown_matches += h.matches.size();
  r.hits = std::move(hits);
  return r;
}
std::string render(const TextSearchResult& r, std::optional<std::string> group_by = std::nullopt,
                   std::optional<std::vector<std::string>> terms = std::nullopt, float confidence = 0.95f) {
  return format_search_text_results(r, group_by, terms, confidence);
}

TEST(SearchTextBody, ErrorTexts) {
  auto err = [](TextSearchError::Kind k, std::string option = {}, std::string pattern = {}, std::string message = {},
                std::string sample = {}) {
    // Each kind uses only some of these fields, and the rest stay empty. The confidence passed
    // below never shows, because an error text replaces the whole body, header included.
    TextSearchError e;
    e.kind = k;
    e.option = std::move(option);
    e.pattern = std::move(pattern);
    e.message = std::move(message);
    e.sample = std::move(sample);
    return format_search_text_results(e, std::nullopt, std::nullopt, 0.5f);
  };
  using K = TextSearchError::Kind;
  EXPECT_EQ(err(K::EmptyRegexQuery), "Regex search requires a non-empty query.");
  EXPECT_EQ(err(K::EmptyQuery), "Search requires a non-empty query or terms.");
  EXPECT_EQ(err(K::InvalidRegex, "", "a(", "missing )"), "Invalid regex 'a(': missing )");
  EXPECT_EQ(err(K::InvalidGlob, "exclude_glob", "[", "unclosed"), "Invalid glob for `exclude_glob` ('['): unclosed");
  EXPECT_EQ(err(K::WholeWordWithRegex), "whole_word is not supported when `regex=true`.");
  EXPECT_EQ(err(K::StructuralPatternError, "", "fn $A(", "unexpected end"),
            "Error: structural pattern failed to parse.\nPattern: fn $A(\nParse error: unexpected end\nHint: tree-sitter "
            "structural matcher patterns use $VAR for single-node metavariables and $$$ for multi-node wildcards (e.g., "
            "`fn $NAME($$$) { $$$ }`). Narrow `language` to target a specific grammar if needed.");
  EXPECT_EQ(err(K::StructuralNoGrammar, "", "$X", "", "Toml is not supported"),
            "Error: structural search has no supported grammar for any indexed file.\nPattern: $X\nSample: Toml is not "
            "supported\nHint: tree-sitter structural matcher only supports programming-language grammars. Config "
            "languages (TOML, JSON, YAML) are never searchable with `structural=true`. Widen `path_prefix` / `language` "
            "/ `include_tests` so at least one source-code candidate is in scope.");
}

TEST(SearchTextBody, NoMatchTexts) {
  TextSearchResult r = result("'foo'", {});
  EXPECT_EQ(render(r),
            "No matches for 'foo'. Suggestions: try search_symbols(query=...) for symbol names, or use regex=true for "
            "pattern matching, or broaden with include_tests=true / include_generated=true.");
  // Matches that a limit of 0 kept from view are still counted.
  r.omitted_matches = 3;
  r.matched_files = 2;
  // The total adds omitted matches to shown ones, 3 + 0, and "(showing 0)" reveals the gap. With
  // no hits at all, this count is what keeps the no-match advice from appearing.
  EXPECT_EQ(render(r), "3 matches in 2 files (showing 0)  [0.95]");
  // This result differs from the first one only in its label, so it is the label starting with
  // "structural" that selects the AST wording and its different advice.
  TextSearchResult s = result("structural 'fn $A()'", {});
  EXPECT_EQ(render(s),
            "No AST matches for structural 'fn $A()'. Consider widening the search (include_tests=true / "
            "include_generated=true / broader path_prefix) or simplifying the pattern.");
  // Matches found only in test modules replace the general advice with the one setting that would
  // reveal them.
  s.test_module_matches = 4;
  EXPECT_EQ(render(s),
            "No matches for structural 'fn $A()' in source code. 4 match(es) found in test modules \xE2\x80\x94 set "
            "include_tests=true to include them.");
}

TEST(SearchTextBody, PlainLayoutGroupsBySymbolName) {
  auto r = result("'load'", {file("src/a.rs", {m(5, "let a = load();", "load", 2, 9), m(7, "  load()", "load", 2, 9),
                                               m(20, "load top")}),
                             file("b.rs", {m(1, "x")})});
  EXPECT_EQ(render(r),
            "4 matches in 2 files  [0.95]\n"
            "src/a.rs\n"
            "  in fn load (lines 3-10):\n"
            "    > 5: let a = load();\n"
            "    > 7:   load()\n"
            "  20: load top\n"
            "b.rs\n"
            "  1: x");
  // A top-level match between two matches of one symbol repeats the header;
  // two symbols of one name share it.
  auto r2 = result("'x'", {file("c.py", {m(2, "a", "f", 0, 3, "class"), m(5, "b"), m(6, "c", "f", 4, 9), m(7, "d", "f", 6, 7)})});
  EXPECT_EQ(render(r2, std::string("file")),
            "4 matches in 1 files  [0.95]\nc.py\n  in class f (lines 1-4):\n    > 2: a\n  5: b\n  in fn f (lines 5-10):\n"
            "    > 6: c\n    > 7: d");
  // The first 26 characters end just after "[nan", so the check covers the printed number without
  // depending on what follows it.
  EXPECT_EQ(render(r2, std::nullopt, std::nullopt, std::nanf("")).substr(0, 26), "4 matches in 1 files  [nan");
  auto big = result("'x'", {file("z", {m(UINT64_MAX, "t", "s", UINT32_MAX, UINT32_MAX)})});
  EXPECT_EQ(render(big), "1 matches in 1 files  [0.95]\nz\n  in fn s (lines 4294967296-4294967296):\n    > 18446744073709551615: t");
}

TEST(SearchTextBody, SymbolAndNamesLayouts) {
  auto r = result("'q'", {file("a.rs", {m(3, "q", "one", 1, 4), m(5, "q"), m(6, "q", "two", 5, 8), m(7, "q", "two", 5, 8),
                                        m(9, "q"), m(10, "q")})});
  EXPECT_EQ(render(r, std::string("symbol")),
            "6 matches in 1 files  [0.95]\na.rs\n  fn one (lines 2-5): 1 match\n  fn two (lines 6-9): 2 matches\n"
            "  (top-level): 3 matches");
  // The names layout drops file paths and top-level matches and prints each symbol once, so "two"
  // appears a single time for its two matches.
  EXPECT_EQ(render(r, std::string("names")), "6 matches in 1 files  [0.95]\n  one\n  two");
  auto bare = result("'q'", {file("a.rs", {m(1, "q")})});
  // Callers are attached to show that this layout prints neither them nor the closing note, only
  // the placeholder for having no names.
  bare.hits[0].callers = std::vector<CallerEntry>{{"main", "m.rs", 3}};
  EXPECT_EQ(render(bare, std::string("names")), "1 matches in 1 files  [0.95]\n  (no enclosing symbol names)");
}

TEST(SearchTextBody, UsageFilterAndTermLabels) {
  auto r = result("terms [foo, bar]",
                  {file("a.rs", {m(1, "use foo::bar;", "s", 0, 9), m(2, "// note", "s", 0, 9), m(3, "let BAR = foo", "s", 0, 9),
                                 m(4, "# comment"), m(5, "import os"), m(6, "/// doc bar"), m(7, "# TODO fix"),
                                 m(8, "# type: ignore"), m(9, "let x = 1")})});
  EXPECT_EQ(render(r, std::string("usage"), std::vector<std::string>{"Foo", "bar"}),
            "9 matches in 1 files  [0.95]\na.rs\n  in fn s (lines 1-10):\n    > 3: let BAR = foo  [term: Foo]\n"
            "  6: /// doc bar  [term: bar]\n  7: # TODO fix\n  8: # type: ignore\n  9: let x = 1\n"
            "  (4 import/comment match(es) excluded by usage filter)");
  // With a single term every match would carry the same label, so none is added; the same holds
  // when there are no terms.
  EXPECT_EQ(format_search_term_label(std::vector<std::string>{"only"}, "only"), "");
  EXPECT_EQ(format_search_term_label(std::nullopt, "x"), "");
  // Full lower-casing: the Kelvin sign matches "k".
  EXPECT_EQ(format_search_term_label(std::vector<std::string>{"z", "k"}, "\xE2\x84\xAA"), "  [term: k]");
  // Accented letters fold case too, and the term matches inside a longer word. The label keeps the
  // caller's capitals.
  EXPECT_EQ(format_search_term_label(std::vector<std::string>{"\xC3\x89T\xC3\x89", "z"}, "l'\xC3\xA9t\xC3\xA9"),
            "  [term: \xC3\x89T\xC3\x89]");

  struct Row {
    const char* line;
    bool filtered;
  };
  // Leading spaces are ignored, and many markers need more than their first character. A hash must
  // stand alone or be followed by a space, "!" or an include; "from" needs an import, "const" a
  // require, and an asterisk a space. Doc comments and notes such as "# NOTE:" count as usage and
  // are kept.
  for (const Row& row : std::vector<Row>{{"#", true},
                                         {"#x", false},
                                         {"from a import b", true},
                                         {"from a", false},
                                         {"const fs = require('fs')", true},
                                         {"const x = 1", false},
                                         {"* item", true},
                                         {"*item", false},
                                         {"  -- sql", true},
                                         {"#!/bin/sh", true},
                                         {"#include <x>", true},
                                         {"x", false},
                                         {"", false},
                                         {"# NOTE: keep", false},
                                         {"/** doc */", false}}) {
    EXPECT_EQ(is_import_or_comment_line(row.line), row.filtered) << row.line;
  }
}

TEST(SearchTextBody, ContextLinesAndCallers) {
  auto f = file("a.rs", {m(12, "hit", "s", 0, 20)});
  // The fields are a separator flag, the text, the line number and a match flag. A separator
  // prints as "..." and ignores the others; a set match flag puts ">" in front of the line.
  f.context = std::vector<MatchContextLine>{{false, "before", 11, false}, {false, "hit", 12, true}, {true, "", 0, false},
                                            {false, "far", 40, true}};
  // An empty caller list differs from an absent one: empty means the lookup found nothing and
  // prints a line saying so, while absent prints nothing.
  f.callers = std::vector<CallerEntry>{};
  auto g = file("b \"q\\:.rs", {m(2, "x")});
  g.callers = std::vector<CallerEntry>{{"main", "m.rs", 3}, {"run", "r.rs", 9}};
  auto r = result("'hit'", {f, g});
  // Context lines stand in for the matches whatever the layout.
  EXPECT_EQ(render(r, std::string("symbol")).substr(0, 70), render(r).substr(0, 70));
  EXPECT_EQ(render(r),
            "2 matches in 2 files  [0.95]\na.rs\n  11: before\n> 12: hit\n  ...\n> 40: far\n"
            "    (no cross-references found)\n"
            "b \"q\\:.rs\n  2: x\n    Called by: main (m.rs:3), run (r.rs:9)\n\n"
            "Note: Caller information is for the enclosing symbol, not for the search text itself.");
  auto only_empty = result("'hit'", {f});
  // The closing note explains listed callers, so a result whose only caller list is empty must
  // leave it out.
  EXPECT_EQ(render(only_empty).find("Note:"), std::string::npos);
}

TEST(SearchTextBody, UntrackedHint) {
  std::string a = "body";
  // The hint is appended to the body in place, and a count of 0 leaves the body untouched.
  append_untracked_file_hint(a, "x.rs", 0);
  EXPECT_EQ(a, "body");
  // The hint gives the full count of 2 but names only the path passed in, which it also places in
  // a ready-made call. It opens with a blank line to stand apart from the results.
  append_untracked_file_hint(a, "new/x.rs", 2);
  EXPECT_EQ(a,
            "body\n\nuntracked file may match: 2 untracked path(s) are not indexed. To index the first match, call "
            "analyze_file_impact(\"new/x.rs\", new_file=true).");
}

}  // namespace
}  // namespace tessarin::tools::render
