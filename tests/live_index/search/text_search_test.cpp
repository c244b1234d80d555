/*
 * Checks the text search end to end: small in-memory indexes are built from hand-written files,
 * run_text_search is called on them, and the lines, counts, labels and error texts it returns are
 * compared. The helpers carry most tests: make_index turns specs into an index, ok and err unwrap
 * the outcome, and where reduces a result to "path:line" strings. Fixed tables cover matching,
 * filters, paging, ranking, context and noise counts. Randomised tests then hold the faster routes
 * (trigram prefilter, byte scans) against a slower way to the same answer, and a last one compares
 * the pool with the calling thread.
 */
#include "live_index/search/text_search.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "live_index/search/orders.h"
#include "live_index/search/regex_prefilter.h"

namespace tessarin::live_index::search {
namespace {

using parsing::LanguageId;
using parsing::SymbolKind;
using parsing::SymbolRecord;

SymbolRecord sym(std::string name, SymbolKind kind, std::uint32_t depth, std::uint32_t first, std::uint32_t last) {
  SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.depth = depth;
  s.line_start = first;
  s.line_end = last;
  return s;
}

// The defaults let a table row stop after the content: the file is then Rust, untagged and without
// symbols.
struct FileSpec {
  std::string path;
  std::string content;
  LanguageId language = LanguageId::Rust;
  discovery::PathTags tags = {};
  std::vector<SymbolRecord> symbols = {};
};

// Nothing is parsed here: language, tags and symbols are what the spec says, whatever the content
// looks like. A test that needs an enclosing symbol or a test module has to list it itself.
LiveIndex make_index(const std::vector<FileSpec>& specs) {
  LiveIndex idx = new_empty_live_index();
  for (const auto& s : specs) {
    IndexedFile f;
    f.relative_path = s.path;
    f.language = s.language;
    f.path_tags = s.tags;
    f.content = s.content;
    f.size = s.content.size();
    f.symbols = s.symbols;
    add_file_derived_entries(idx, s.path, std::move(f));
  }
  // Set by hand from the specs, so the index EmptyIndex builds from none of them carries the flag
  // as true.
  idx.is_empty = specs.empty();
  return idx;
}

std::string lines(int n, const std::string& word) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

// Limits far above any fixture's match count, so tests of matching see every hit and nothing lands
// in omitted_matches because of paging.
TextSearchOptions wide() {
  TextSearchOptions o;
  o.limit = 1000000;
  o.max_per_file = 1000000;
  return o;
}

// An unexpected error is recorded as a non-fatal failure and an empty result is returned, so the
// calling test runs on. That is why several callers assert the number of hits before they index
// into them.
TextSearchResult ok(const TextSearchOutcome& r) {
  if (auto* e = std::get_if<TextSearchError>(&r)) {
    ADD_FAILURE() << e->text();
    return {};
  }
  return std::get<TextSearchResult>(r);
}

// The placeholder for a search that succeeded equals none of the expected messages, so the
// comparison fails and shows what happened.
std::string err(const TextSearchOutcome& r) {
  if (auto* e = std::get_if<TextSearchError>(&r)) return e->text();
  return "<no error>";
}

// "path:line" for every returned line.
std::vector<std::string> where(const TextSearchResult& r) {
  // Keeps the order of the result. Tests about order compare it directly; the others sort it
  // first, because files come back by match count and not by path alone.
  std::vector<std::string> out;
  for (const auto& h : r.hits) {
    for (const auto& m : h.matches) out.push_back(h.path + ":" + std::to_string(m.line));
  }
  return out;
}

using Strings = std::vector<std::string>;
using Terms = std::optional<std::vector<std::string>>;

// Each call leaves a later mistake in place, so the message returned shows which check ran first.
// The first call has a bad glob, whole_word together with regex, and no query, and it must report
// the glob.
TEST(TextSearch, ErrorsComeInOrderWithTheirTexts) {
  const LiveIndex idx = make_index({{"a.rs", "fn main() {}\n"}});
  TextSearchOptions o;
  o.glob = "{a";
  o.whole_word = true;
  EXPECT_EQ(err(run_text_search(idx, std::nullopt, std::nullopt, true, o)),
            "Invalid glob for `glob` ('{a'): error parsing glob '{a': unclosed alternate group; missing '}' (maybe "
            "escape '{' with '[{]'?)");
  o.glob.reset();
  o.exclude_glob = "a**";
  EXPECT_EQ(err(run_text_search(idx, "x", std::nullopt, false, o)),
            "Invalid glob for `exclude_glob` ('a**'): error parsing glob 'a**': invalid use of **; must be one path "
            "component");
  o.exclude_glob.reset();
  // The query is blank as well, so this shows that the whole_word check comes before the one for
  // an empty query.
  EXPECT_EQ(err(run_text_search(idx, "  ", std::nullopt, true, o)), "whole_word is not supported when `regex=true`.");
  o.whole_word = false;
  EXPECT_EQ(err(run_text_search(idx, "  ", std::nullopt, true, o)), "Regex search requires a non-empty query.");
  // A regex search takes its pattern from the query alone; terms do not stand in for it.
  EXPECT_EQ(err(run_text_search(idx, std::nullopt, Strings{"x"}, true, o)), "Regex search requires a non-empty query.");
  // The pattern is compiled as given, blanks included.
  EXPECT_EQ(err(run_text_search(idx, " (ab ", std::nullopt, true, o)),
            "Invalid regex ' (ab ': missing closing parenthesis at offset 5");
  EXPECT_EQ(err(run_text_search(idx, std::nullopt, std::nullopt, false, o)),
            "Search requires a non-empty query or terms.");
  // Once a list of terms is given it replaces the query: "main" would match a.rs, yet a list
  // holding nothing but blank terms is an error.
  EXPECT_EQ(err(run_text_search(idx, "main", Strings{" ", ""}, false, o)),
            "Search requires a non-empty query or terms.");
}

TEST(TextSearch, LabelsTermsAndEffectiveLimit) {
  const LiveIndex idx = make_index({{"a.rs", lines(80, "alpha")}, {"b.rs", lines(80, "beta")}});
  TextSearchOptions o;
  // The limit applies per term that counts. Two terms at 50 show 100 of the 160 matching lines and
  // omit 60; had the blank third term counted, 150 would have been shown.
  o.limit = 50;
  o.max_per_file = 1000;
  // A blank term counts as none; the others keep their blanks.
  auto r = ok(run_text_search(idx, std::nullopt, Strings{"alpha ", "beta ", " "}, false, o));
  EXPECT_EQ(r.label, "terms [alpha , beta ]");
  EXPECT_EQ(r.shown_matches, 100u);
  EXPECT_EQ(r.omitted_matches, 60u);
  // No line has a blank before "alpha", so only b.rs matches. This shows that leading blanks in a
  // term are not trimmed.
  r = ok(run_text_search(idx, std::nullopt, Strings{" alpha", "beta"}, false, o));
  EXPECT_EQ(r.matched_files, 1u);
  // A lone query gets the plain limit of 50. The label quotes it as typed, upper case and trailing
  // blank included, although matching folds case.
  r = ok(run_text_search(idx, "Alpha ", std::nullopt, false, o));
  EXPECT_EQ(r.label, "'Alpha '");
  EXPECT_EQ(r.shown_matches, 50u);
  EXPECT_EQ(r.matched_files, 1u);
  r = ok(run_text_search(idx, "  Alpha ", std::nullopt, false, o));
  EXPECT_EQ(r.label, "'  Alpha '");
  EXPECT_EQ(r.shown_matches + r.omitted_matches, 0u);
  r = ok(run_text_search(idx, " al.ha ", std::nullopt, true, o));
  EXPECT_EQ(r.label, "regex ' al.ha '");
  EXPECT_EQ(r.shown_matches + r.omitted_matches, 0u);
  // The same pattern without its leading blank, anchored to the line start, matches all 80 lines
  // of a.rs; with the blank it matched none.
  r = ok(run_text_search(idx, "^al.ha ", std::nullopt, true, o));
  EXPECT_EQ(r.shown_matches + r.omitted_matches, 80u);
  // Every file with a match is counted, shown or not.
  o.limit = 1;
  // "a " occurs in both "alpha 0" and "beta 0", so all 160 lines match. With a limit of 1 a single
  // file is shown, but both are counted.
  r = ok(run_text_search(idx, "a ", std::nullopt, false, o));
  EXPECT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.matched_files, 2u);
  EXPECT_EQ(r.shown_matches + r.omitted_matches, 160u);
}

TEST(TextSearch, LiteralMatchingTable) {
  // Some literals are split after a hex escape, as in "\x9F" "e": a following letter from a to f
  // would otherwise be read as part of the escape.
  const LiveIndex idx = make_index({
      {"crlf.rs", "Foo one\r\nfoo two\r\r\nnone\r\nFOO last"},
      {"empty.rs", ""},
      {"accent.txt", "caf\xC3\xA9\nstra\xC3\x9F" "e\nSTRASSE\nSTRA\xC3\x9F" "E\n"},
      {"upper.txt", "CAF\xC3\x89\n"},
      {"mixed.txt", "caf\xC3\xA9\nCAF\xC3\x89\n"},
      {"bad.txt", "ok \xFF\xFE bytes\nfine\nreal \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"},
      {"words.rs", "log(x)\nlogger\nx = log\n"},
      {"short.rs", "x\nab\nAB\n"},
      {"kelvin.txt", "\xE2\x84\xAA" "elvin\n"},
      {"self.rs", "self.y = 1\nstop at self. end\n(a).y + 1\n"},
  });
  struct Row {
    const char* name;
    std::optional<std::string> query;
    Terms terms;
    bool regex;
    std::optional<bool> case_sensitive;
    bool whole_word;
    Strings expected;
  };
  const Row rows[] = {
      {"folds ASCII case by default", "foo", {}, false, {}, false, {"crlf.rs:1", "crlf.rs:2", "crlf.rs:4"}},
      {"case-sensitive", "foo", {}, false, true, false, {"crlf.rs:2"}},
      {"É in the term does not find é", "CAFÉ", {}, false, {}, false, {"mixed.txt:1", "mixed.txt:2", "upper.txt:1"}},
      {"regex caseless finds both", "CAFÉ", {}, true, false, false,
       {"accent.txt:1", "mixed.txt:1", "mixed.txt:2", "upper.txt:1"}},
      {"Unicode lower-casing of the line", "Straße", {}, false, {}, false, {"accent.txt:2", "accent.txt:4"}},
      {"U+FFFD matches invalid bytes once the file is a candidate", "\xEF\xBF\xBD\xEF\xBF\xBD bytes", {}, false, {},
       false, {"bad.txt:1", "bad.txt:3"}},
      {"the same, case-sensitive", "\xEF\xBF\xBD\xEF\xBF\xBD bytes", {}, false, true, false, {"bad.txt:1", "bad.txt:3"}},
      {"regex over decoded lines", "ok \\x{FFFD}+ b", {}, true, {}, false, {"bad.txt:1"}},
      {"whole word", "log", {}, false, {}, true, {"words.rs:1", "words.rs:3"}},
      // No word character before or after, whatever the term's own ends.
      {"whole word ending in punctuation", "self.", {}, false, {}, true, {"self.rs:2"}},
      {"whole word starting with punctuation", ".y", {}, false, {}, true, {"self.rs:3"}},
      {"two-byte term through the full scan", "ab", {}, false, {}, false, {"short.rs:2", "short.rs:3"}},
      {"one byte, case-sensitive", "x", {}, false, true, false, {"short.rs:1", "words.rs:1", "words.rs:3"}},
      {"terms without automaton (non-ASCII)", {}, Strings{"café", "logger"}, false, {}, false,
       {"accent.txt:1", "mixed.txt:1", "mixed.txt:2", "words.rs:2"}},
      {"automaton, folded", {}, Strings{"NONE", "LOGGER"}, false, {}, false, {"crlf.rs:3", "words.rs:2"}},
      {"Kelvin sign lowers to k", "\xE2\x84\xAA" "elvin", {}, false, {}, false, {"kelvin.txt:1"}},
      {"regex caseless k matches the Kelvin sign", "kelvin", {}, true, false, false, {"kelvin.txt:1"}},
      {"anchored regex on a CRLF line", "^foo two$", {}, true, {}, false, {"crlf.rs:2"}},
      {"last line without newline", "last", {}, false, {}, false, {"crlf.rs:4"}},
  };
  for (const Row& row : rows) {
    TextSearchOptions o = wide();
    o.case_sensitive = row.case_sensitive;
    o.whole_word = row.whole_word;
    o.include_tests = true;
    const auto r = ok(run_text_search(idx, row.query, row.terms, row.regex, o));
    auto got = where(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, row.expected) << row.name;
  }
  // Line texts lose their line endings; invalid bytes read as U+FFFD.
  auto r = ok(run_text_search(idx, "foo", std::nullopt, false, wide()));
  ASSERT_EQ(r.hits.size(), 1u);
  // This line ends in "\r\r\n" in the file: every trailing carriage return is dropped, not just
  // the one before the newline.
  EXPECT_EQ(r.hits[0].matches[1].text, "foo two");
  r = ok(run_text_search(idx, "bytes", std::nullopt, false, wide()));
  ASSERT_EQ(r.hits.size(), 1u);
  // Each invalid byte becomes its own U+FFFD, so the two bytes 0xFF 0xFE give two characters.
  EXPECT_EQ(r.hits[0].matches[0].text, "ok \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST(TextSearch, TestModulesAndEnclosingSymbols) {
  std::string body;
  for (int i = 0; i < 25; ++i) body += "needle " + std::to_string(i) + "\n";
  const std::vector<SymbolRecord> rust_symbols = {
      sym("Thing", SymbolKind::Impl, 0, 0, 8),      sym("run", SymbolKind::Method, 1, 2, 4),
      sym("other", SymbolKind::Function, 1, 2, 3),  sym("tests", SymbolKind::Module, 0, 10, 20),
      sym("test", SymbolKind::Module, 0, 22, 23),
  };
  const LiveIndex idx = make_index({
      {"src/lib.rs", body, LanguageId::Rust, {}, rust_symbols},
      {"app.py", body, LanguageId::Python, {}, {sym("tests", SymbolKind::Module, 0, 10, 20)}},
      {"gen/out.rs", "needle\nneedle\n", LanguageId::Rust, {.generated = true}},
  });
  TextSearchOptions o = wide();
  o.language = static_cast<std::uint8_t>(LanguageId::Rust);
  auto r = ok(run_text_search(idx, "needle", std::nullopt, false, o));
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].matches.size(), 14u);  // lines 11..21 are in the test module
  // The 11 lines in the test module plus the 2 of the generated file. Only the former also count
  // in test_module_matches.
  EXPECT_EQ(r.suppressed_matches, 11u + 2u);
  EXPECT_EQ(r.test_module_matches, 11u);
  const auto& m = r.hits[0].matches;
  EXPECT_EQ(m[0].enclosing->name, "Thing");
  EXPECT_EQ(m[2].enclosing->name, "other");  // equal depth: the later symbol
  EXPECT_EQ(m[2].enclosing->kind, "fn");
  EXPECT_EQ(m[4].enclosing->name, "run");
  EXPECT_EQ((std::pair{m[4].enclosing->line_start, m[4].enclosing->line_end}), (std::pair{2u, 4u}));
  EXPECT_FALSE(m[9].enclosing.has_value());  // line 10
  // Ten matches come before the module, so the eleventh is the first line after it. The 14 kept
  // lines are 1 to 10 and 22 to 25.
  EXPECT_EQ(m[10].line, 22u);
  o.include_tests = true;
  r = ok(run_text_search(idx, "needle", std::nullopt, false, o));
  EXPECT_EQ(r.hits[0].matches.size(), 25u);
  // include_tests brings the module's lines back but does nothing for generated files, whose 2
  // matches stay suppressed.
  EXPECT_EQ(r.suppressed_matches, 2u);
  o.language = kAnyLanguage;
  o.include_tests = false;
  r = ok(run_text_search(idx, "needle", std::nullopt, false, o));
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].path, "app.py");  // a Python "tests" module is not cut
  EXPECT_EQ(r.hits[0].matches.size(), 25u);
}

TEST(TextSearch, PagingAndOrder) {
  const LiveIndex idx = make_index({
      {"b/x.rs", lines(5, "hit")},
      {"a/x.rs", lines(3, "hit")},
      {"c/x.rs", lines(3, "hit")},
  });
  TextSearchOptions o;
  // The file with most matches comes first, and equal counts go by path: b (5), a (3), c (3). The
  // limit of 7 takes all of b and two of a, leaving 11 - 7 = 4 omitted.
  o.limit = 7;
  o.max_per_file = 5;
  auto r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  EXPECT_EQ(where(r), (Strings{"b/x.rs:1", "b/x.rs:2", "b/x.rs:3", "b/x.rs:4", "b/x.rs:5", "a/x.rs:1", "a/x.rs:2"}));
  EXPECT_EQ(r.shown_matches, 7u);
  EXPECT_EQ(r.omitted_matches, 4u);
  // A zero in either limit shows nothing but still counts all 11 matches as omitted; it does not
  // mean "no limit".
  for (auto [limit, per_file] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {7, 0}}) {
    o.limit = limit;
    o.max_per_file = per_file;
    r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.omitted_matches, 11u);
  }
  // Ranked: re-ordered first, cut afterwards.
  o.ranked = true;
  // The per-file cap leaves two lines of each file and the limit then keeps three in all, so 11 -
  // 3 = 8 are omitted.
  o.limit = 3;
  o.max_per_file = 2;
  r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  // Equal scores keep the file-group order; the cut comes after.
  EXPECT_EQ(where(r), (Strings{"b/x.rs:1", "b/x.rs:2", "a/x.rs:1"}));
  EXPECT_EQ(r.shown_matches, 3u);
  EXPECT_EQ(r.omitted_matches, 8u);
}

TEST(TextSearch, RankedOrderWeighsKindsAndChurn) {
  const LiveIndex idx = make_index({
      {"a.rs", "hit\n", LanguageId::Rust, {}, {sym("f", SymbolKind::Function, 0, 0, 0)}},
      {"b.rs", "hit\n", LanguageId::Rust, {}, {sym("S", SymbolKind::Struct, 0, 0, 0)}},
      {"c.rs", "hit\n"},
  });
  TextSearchOptions o = wide();
  // Every file has one match, so without ranking the order would be a, b, c. The struct lifts b.rs
  // to the front.
  o.ranked = true;
  auto r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  EXPECT_EQ(where(r), (Strings{"b.rs:1", "a.rs:1", "c.rs:1"}));
  // Churn given for c.rs alone is enough to put it ahead of both files whose matches lie inside a
  // symbol.
  o.churn_map = std::unordered_map<std::string, float>{{"c.rs", 1.0F}};
  r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  EXPECT_EQ(where(r), (Strings{"c.rs:1", "b.rs:1", "a.rs:1"}));
  // The lookup depends on case: "Function" weighs 0.1 while "function" weighs 1.0. The word "fn"
  // gets the same 0.1 as an empty kind, so a plain function earns no lead over a line outside any
  // symbol.
  EXPECT_FLOAT_EQ(symbol_kind_weight("fn"), 0.1F);
  EXPECT_FLOAT_EQ(symbol_kind_weight("Function"), 0.1F);
  EXPECT_FLOAT_EQ(symbol_kind_weight("function"), 1.0F);
  EXPECT_FLOAT_EQ(symbol_kind_weight("impl"), 0.7F);
  EXPECT_FLOAT_EQ(symbol_kind_weight(""), 0.1F);
}

TEST(TextSearch, NoiseCountsStopAt101) {
  const LiveIndex idx = make_index({
      {"vendor/big.rs", lines(150, "hit"), LanguageId::Rust, {.vendor = true}},
      {"vendor/more.rs", lines(150, "hit"), LanguageId::Rust, {.vendor = true}},
      {"vendor/small.rs", lines(7, "tiny"), LanguageId::Rust, {.vendor = true}},
      {"tests/t.rs", lines(3, "tiny"), LanguageId::Rust, {.test = true}},
      {"src/x.rs", "hit\n"},
  });
  TextSearchOptions o = wide();
  auto r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  // The two vendor files hide 300 matches, but counting stops at 101. A value of 101 therefore
  // means "more than 100" and must not be read as an exact total.
  EXPECT_EQ(r.suppressed_matches, 101u);
  EXPECT_EQ(r.shown_matches, 1u);
  r = ok(run_text_search(idx, "tiny", std::nullopt, false, o));
  // Below the cap the count is exact and adds up over the kinds of noise: 7 from vendor plus 3
  // from tests.
  EXPECT_EQ(r.suppressed_matches, 10u);
  EXPECT_TRUE(r.hits.empty());
  o.include_vendor = true;
  r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  EXPECT_EQ(r.suppressed_matches, 0u);
  // With vendor files let in, their lines are ordinary matches and the cap no longer applies: 150
  // + 150 + 1.
  EXPECT_EQ(r.shown_matches, 301u);
}

TEST(TextSearch, FiltersScopeAndGlobs) {
  const LiveIndex idx = make_index({
      {"src/a.rs", "hit\n"},
      {"src/gen/b.rs", "hit\n"},
      {"srcx/c.rs", "hit\n"},
      {"top.rs", "hit\n"},
      {"src/meta.rs", "hit\n", LanguageId::Rust, {.class_code = 1}},
  });
  struct Row {
    PathScope scope;
    std::optional<std::string> glob, exclude;
    std::uint8_t tier;
    Strings expected;
  };
  // The directory scope "src/" must not take in srcx/c.rs, and a single star does not cross a
  // slash, so "*.rs" finds top.rs alone. The tier picks by class_code: 1 keeps code 0, 2 keeps
  // code 1, and 0 keeps both, which is why src/meta.rs shows up only in the last two rows.
  const Row rows[] = {
      {PathScope::directory("src/"), {}, {}, 1, {"src/a.rs:1", "src/gen/b.rs:1"}},
      {PathScope::any(), "*.rs", {}, 1, {"top.rs:1"}},
      {PathScope::any(), "src/**", "src/gen/**", 1, {"src/a.rs:1"}},
      {PathScope::exact("top.rs"), "", "", 1, {"top.rs:1"}},
      {PathScope::any(), "src/*.rs", {}, 2, {"src/meta.rs:1"}},
      {PathScope::any(), "src/*.rs", {}, 0, {"src/a.rs:1", "src/meta.rs:1"}},
  };
  for (const Row& row : rows) {
    TextSearchOptions o = wide();
    o.scope = row.scope;
    o.glob = row.glob;
    o.exclude_glob = row.exclude;
    o.tier_filter = row.tier;
    // Literal and regex searches must apply the same file filters, so each row runs through both.
    for (bool regex : {false, true}) {
      auto got = where(ok(run_text_search(idx, "hit", std::nullopt, regex, o)));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, row.expected) << (row.glob ? *row.glob : "-") << " regex=" << regex;
    }
  }
  // Outside the scope and generated: excluded, not counted.
  TextSearchOptions o = wide();
  const LiveIndex gen = make_index({{"out/g.rs", "hit\n", LanguageId::Rust, {.generated = true}}});
  o.scope = PathScope::directory("src");
  EXPECT_EQ(ok(run_text_search(gen, "hit", std::nullopt, false, o)).suppressed_matches, 0u);
  o.scope = PathScope::any();
  EXPECT_EQ(ok(run_text_search(gen, "hit", std::nullopt, false, o)).suppressed_matches, 1u);
}

TEST(TextSearch, ContextWindows) {
  std::string body;
  for (int i = 1; i <= 20; ++i) body += (i == 3 || i == 6 || i == 9 ? "hit " : "line ") + std::to_string(i) + "\n";
  const LiveIndex idx = make_index({{"a.rs", body}});
  TextSearchOptions o = wide();
  o.context = 2;
  auto r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  ASSERT_EQ(r.hits.size(), 1u);
  const auto& ctx = *r.hits[0].context;
  // The windows overlap, so each line is listed once and no gap entry stands between them; a
  // repeated line or a stray gap would change the count of 11.
  ASSERT_EQ(ctx.size(), 11u);  // lines 1..11, windows 1-5, 4-8, 7-11 merged
  EXPECT_EQ(ctx.front().line, 1u);
  EXPECT_EQ(ctx.back().line, 11u);
  EXPECT_TRUE(ctx[2].is_match);
  EXPECT_FALSE(ctx[3].is_match);
  // Zero is not the same as unset: it still fills the context, with the matching lines alone and a
  // gap entry between those that are not neighbours. Unset leaves the context empty altogether.
  o.context = 0;
  r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  const auto& zero = *r.hits[0].context;
  ASSERT_EQ(zero.size(), 5u);  // 3, gap, 6, gap, 9
  EXPECT_TRUE(zero[1].gap);
  EXPECT_EQ(zero[2].line, 6u);
  o.context.reset();
  r = ok(run_text_search(idx, "hit", std::nullopt, false, o));
  EXPECT_FALSE(r.hits[0].context.has_value());

  std::vector<TextLineMatch> m = {{"", 3, {}}, {"", 9, {}}};
  auto two = collect_match_context(body, m, 2);
  EXPECT_EQ(std::count_if(two.begin(), two.end(), [](const auto& c) { return c.gap; }), 1);
  // Windows 1-5 and 6-10 touch without overlapping. No line is left out between them, so there is
  // no gap.
  m = {{"", 3, {}}, {"", 8, {}}};
  auto merged = collect_match_context(body, m, 2);
  EXPECT_EQ(std::count_if(merged.begin(), merged.end(), [](const auto& c) { return c.gap; }), 0);
  EXPECT_TRUE(collect_match_context("a\r\r\nb", {{"", 1, {}}}, 0)[0].text == "a");
}

TEST(TextSearch, BacktrackingPatternEndsWithTheLimitError) {
  const LiveIndex idx = make_index({{"src/a.rs", "ok\n" + std::string(4000, 'a') + "b\n"}});
  auto r = run_text_search(idx, "(a+)+$", std::nullopt, true, wide());
  ASSERT_TRUE(std::holds_alternative<TextSearchError>(r));
  const auto& e = std::get<TextSearchError>(r);
  EXPECT_TRUE(e.limit_exceeded);
  // The message gives the file and line where matching gave up, and the whole search ends in this
  // error instead of returning a partial result.
  EXPECT_EQ(e.text(),
            "Invalid regex '(a+)+$': match limit exceeded at src/a.rs:2; the pattern backtracks too much, simplify it");
}

TEST(TextSearch, WholeWordListTooLargeForOnePatternIsSplit) {
  std::vector<std::string> terms;
  // Numbers padded to six digits and a fixed tail make all terms equally long, 20 bytes each and
  // about 240,000 together, so no term is the start of another.
  for (int i = 0; i < 12000; ++i) terms.push_back(fmt::format("word_{:06}_{}", i, std::string(8, 'q')));
  const LiveIndex idx = make_index({{"a.rs", "x " + terms.back() + " y\n" + terms.front() + "z\n" + terms[7] + "\n"}});
  TextSearchOptions o = wide();
  o.whole_word = true;
  const auto r = ok(run_text_search(idx, std::nullopt, terms, false, o));
  EXPECT_EQ(where(r), (Strings{"a.rs:1", "a.rs:3"}));
}

TEST(TextSearch, EmptyIndex) {
  const LiveIndex idx = make_index({});
  for (bool regex : {false, true}) {
    auto r = ok(run_text_search(idx, "x", std::nullopt, regex, wide()));
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.shown_matches + r.suppressed_matches + r.omitted_matches, 0u);
  }
}

TEST(TextSearch, PresetsOfTheOtherTools) {
  const auto refs = find_references_options();
  EXPECT_EQ(refs.limit, 50u);
  EXPECT_EQ(refs.max_per_file, 5u);
  EXPECT_TRUE(refs.include_vendor && refs.include_personal_tooling && !refs.include_tests);
  const auto ex = explore_options("src", 80);
  EXPECT_EQ(ex.limit, 50u);
  // The second argument becomes the cap per file, while the overall limit stays at 50 whatever is
  // passed.
  EXPECT_EQ(ex.max_per_file, 80u);
  EXPECT_EQ(ex.scope.kind, PathScope::Kind::Directory);
  EXPECT_EQ(explore_options(std::nullopt, 10).scope.kind, PathScope::Kind::Any);
}

TEST(RegexPrefilter, QueriesFromPatterns) {
  // The right side is the condition a file's trigrams must meet, lower-cased and sorted; "+" asks
  // for nothing, so every file stays a candidate. A variable part cuts the text, so no trigram
  // spans it, and "colou?r" becomes one branch with the "u" and one without. Inline options,
  // quoting and leading verbs yield "+", while a lookahead or back reference just adds nothing.
  // U+FFFD cuts the text as well, because an invalid byte also reads as that character and a file
  // need not contain its encoding.
  const std::pair<const char*, const char*> rows[] = {
      {"hash_combine", "and(_co ash bin com h_c has ine mbi omb sh_)"},
      {"BOOST_[A-Z_]+_HPP", "and(boo oos ost st_ _hp hpp)"},
      {"foo|barbaz", "or(foo and(arb bar baz rba))"},
      {"colou?r", "or(and(col lor olo) and(col lou olo our))"},
      {"\\b[a-z]+_[0-9]+\\b", "+"},
      {"(?i)foo", "+"},
      {"\\Qa.b\\E", "+"},
      {"(*UTF)abc", "+"},
      {"abc(?=def)", "abc"},
      {"(abc)\\1", "abc"},
      {"a\\x{FFFD}bcd", "bcd"},
  };
  for (const auto& [pattern, expected] : rows) {
    EXPECT_EQ(analyze_regex(pattern, false).query.describe(), expected) << pattern;
  }
  // Required strings keep the pattern's case, unlike the trigrams, and can be shorter than three
  // bytes.
  EXPECT_EQ(analyze_regex("BOOST_[A-Z_]+_HPP", false).required, (Strings{"BOOST_", "_HPP"}));
  // Neither alternative has to occur, so only the "x" after the group is certain. When both
  // alternatives are equal, as in the next check, the group counts as fixed text and joins the
  // "z".
  EXPECT_EQ(analyze_regex("(abc|abd)x+", false).required, Strings{"x"});
  EXPECT_EQ(analyze_regex("(yabc|yabc)z", false).required, Strings{"yabcz"});
  // Caseless: k, s and non-ASCII letters say nothing about the bytes.
  EXPECT_EQ(analyze_regex("mask_done", true).query.describe(), "and(_do don one)");
  // Without case, "k" also matches the Kelvin sign and "s" the long s, which are other bytes in
  // the file. That cuts "mask_done" into "ma" and "_done"; "ma" is too short for a trigram but is
  // still required.
  EXPECT_EQ(analyze_regex("mask_done", true).required, (Strings{"_done", "ma"}));
  EXPECT_EQ(analyze_regex("caf\xC3\xA9", true).query.describe(), "caf");
}

// Random patterns over a random tree: the prefilter never changes an answer.
TEST(RegexPrefilter, OnAndOffAgree) {
  // A fixed seed, with remainders in place of a distribution, repeats the same files and patterns
  // on every run, so a failing round can be replayed.
  std::mt19937 rng(1234);
  // Characters are drawn byte by byte, so the two bytes of "é" often land apart. The files then
  // contain invalid UTF-8, and the prefilter is tried on decoded lines too.
  const std::string alphabet = "abcKsS_ \xC3\xA9";
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i % 17 == 16 ? '\n' : alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<FileSpec> specs;
  for (int f = 0; f < 40; ++f) specs.push_back({"f" + std::to_string(f) + ".rs", random_text(200 + rng() % 300)});
  const LiveIndex idx = make_index(specs);
  // Every piece is complete and none begins with a quantifier, so pieces joined in any order still
  // compile.
  const std::vector<std::string> pieces = {"a", "b", "c", "ab", "bca", "K", "s", "_", ".", "[ab]", "(a|bc)", "c?", "b+",
                                           "\\w", "^", "$", "\\b", "é", "(?:cab|abc)", "a{2}", "[^a]"};
  // With wide limits no line is cut, so comparing the positions covers every match and not just a
  // first page.
  TextSearchOptions o = wide();
  for (int round = 0; round < 300; ++round) {
    std::string pattern;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) pattern += pieces[rng() % pieces.size()];
    o.case_sensitive = rng() % 2 == 0;
    const auto on = run_text_search(idx, pattern, std::nullopt, true, o, {.regex_prefilter = true});
    const auto off = run_text_search(idx, pattern, std::nullopt, true, o, {.regex_prefilter = false});
    ASSERT_EQ(where(ok(on)), where(ok(off))) << pattern << " case_sensitive=" << *o.case_sensitive;
  }
}

}  // namespace
}  // namespace tessarin::live_index::search

namespace tessarin::live_index::search {
namespace {

// Random ASCII trees: the byte fast paths give the lines a plain per-line
// test gives, near file ends and 16-byte block edges alike.
TEST(TextSearch, LiteralFastPathsAgreeWithAPlainLineTest) {
  std::mt19937 rng(77);
  // Few letters make hits frequent, and the line-end characters among them give blank lines and
  // stray carriage returns. Files of 0 to 89 bytes end at varying distances from a 16-byte edge.
  const std::string alphabet = "aAbB_\n\r";
  std::vector<FileSpec> specs;
  for (int f = 0; f < 30; ++f) {
    std::string s;
    const std::size_t n = rng() % 90;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    specs.push_back({"f" + std::to_string(f) + ".rs", s});
  }
  const LiveIndex idx = make_index(specs);
  // ASCII lower-casing is enough because neither files nor terms hold anything else. The cast
  // matters: std::tolower is undefined for negative values other than EOF.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> terms;
    const int count = 1 + static_cast<int>(rng() % 2);
    for (int t = 0; t < count; ++t) {
      std::string term;
      const std::size_t n = 1 + rng() % 4;
      // The literal has five characters, so the index cannot reach its terminating zero. Terms
      // hold no line-end characters and so cannot match across lines.
      for (std::size_t i = 0; i < n; ++i) term += "aAbB_"[rng() % 5];
      terms.push_back(term);
    }
    const bool cs = rng() % 2 == 0;
    TextSearchOptions o = wide();
    o.case_sensitive = cs;
    Strings expected;
    for (const auto& spec : specs) {
      // The local name hides the helper lines() in this loop. The expected line numbers rest on
      // split_search_lines, so the comparison is about matching and not about a second way to
      // split.
      const auto lines = split_search_lines(spec.content);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        bool hit = false;
        for (const auto& t : terms) {
          // The comparison with npos binds tighter than the "or", so it tests whichever find ran.
          // Gathering the terms in one flag lists a line once even when both terms occur in it.
          hit = hit || (cs ? std::string(lines[i]).find(t) : lower(std::string(lines[i])).find(lower(t))) !=
                           std::string::npos;
        }
        if (hit) expected.push_back(spec.path + ":" + std::to_string(i + 1));
      }
    }
    auto got = where(ok(run_text_search(idx, std::nullopt, terms, false, o)));
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected) << fmt::format("{}", fmt::join(terms, ",")) << " cs=" << cs;
  }
}

}  // namespace
}  // namespace tessarin::live_index::search

namespace tessarin::live_index::search {
namespace {

// Everything an answer is made of, or the error's text.
std::string outcome_text(const TextSearchOutcome& r) {
  if (auto* e = std::get_if<TextSearchError>(&r)) return "error: " + e->text();
  const auto& t = std::get<TextSearchResult>(r);
  // The positions go in unsorted, so two answers with the same lines in another order count as
  // different.
  return fmt::format("{} | {} | shown {} suppressed {} omitted {} test-module {} files {}", t.label,
                     fmt::join(where(t), " "), t.shown_matches, t.suppressed_matches, t.omitted_matches,
                     t.test_module_matches, t.matched_files);
}

// A scan small enough for the calling thread and one handed to the search
// pool give one answer: the tree below holds more candidate bytes than the
// calling thread takes, so with the pool allowed each query is scanned
// there, and without it on the caller.
TEST(TextSearch, ScanOnThePoolAndOnTheCallerAgree) {
  std::string filler;
  // Each copy of the filler is at least 120 KiB and its lines read "alpha beta gamma". The pieces
  // of "alpha gamma" thus occur in every file, "ha " before beta and "a g" after it, but the
  // phrase is on no line.
  for (int i = 0; filler.size() < 120 * 1024; ++i) filler += fmt::format("filler line {} alpha beta gamma\n", i);
  std::vector<FileSpec> specs;
  for (int f = 0; f < 24; ++f) {
    std::string content = filler;
    if (f % 3 == 0) content += fmt::format("let needle = {};\n", f);
    if (f % 4 == 1) content += "Needle upper\nneedleful\n";
    // Two files exceed the match limit, so on the pool either could fail first. The zero-padded
    // names put f07 before f19, and the error must name f07 whichever finishes earlier.
    if (f == 7 || f == 19) content += std::string(3000, 'a') + "b\n";  // backtracks
    specs.push_back({fmt::format("src/f{:02}.rs", f), content});
  }
  // The three vendor files hide 180 matches of "needle", well over the cap of 101, so the capped
  // count has to agree between both ways of scanning as well.
  for (int v = 0; v < 3; ++v) specs.push_back({fmt::format("vendor/v{}.rs", v), filler + lines(60, "needle"),
                                               LanguageId::Rust, {.vendor = true}});
  specs.push_back({"tests/t.rs", filler + "needle in a test\n", LanguageId::Rust, {.test = true}});
  const LiveIndex idx = make_index(specs);
  std::uint64_t bytes = 0;
  for (const auto& s : specs) bytes += s.content.size();
  // Guards the test itself: were the tree to shrink below this size, both runs could take place on
  // the calling thread and agree without comparing anything.
  ASSERT_GT(bytes, kCallerScanBytes);

  struct Row {
    const char* name;
    std::optional<std::string> query;
    Terms terms;
    bool regex;
    std::optional<bool> case_sensitive;
    bool whole_word;
    std::uint64_t limit;
  };
  const Row rows[] = {
      {"literal over many files", "needle", {}, false, {}, false, 1000},
      {"literal, case-sensitive", "Needle", {}, false, true, false, 1000},
      {"no file holds it", "needle zq nomatch", {}, false, {}, false, 1000},
      {"every file a candidate, none a line", "alpha gamma", {}, false, {}, false, 1000},
      {"terms", {}, Strings{"needleful", "let needle"}, false, {}, false, 1000},
      {"whole word", "needle", {}, false, {}, true, 1000},
      {"regex", "need(le|ful) ?=", {}, true, {}, false, 1000},
      {"the limit error names the first file", "(a+)+$", {}, true, {}, false, 1000},
      {"paged", "needle", {}, false, {}, false, 3},
  };
  for (const Row& row : rows) {
    TextSearchOptions o = wide();
    o.limit = row.limit;
    // A small cap per file makes omitted_matches matter in the comparison: the files with "Needle
    // upper" and "needleful" have two matches for "needle", and those that also hold "let needle"
    // have three.
    o.max_per_file = 2;
    o.case_sensitive = row.case_sensitive;
    o.whole_word = row.whole_word;
    const auto pool = run_text_search(idx, row.query, row.terms, row.regex, o, {.parallel = true});
    const auto caller = run_text_search(idx, row.query, row.terms, row.regex, o, {.parallel = false});
    EXPECT_EQ(outcome_text(pool), outcome_text(caller)) << row.name;
  }
  // The noise count stops at its cap either way, and the error names f07.
  TextSearchOptions o = wide();
  EXPECT_EQ(ok(run_text_search(idx, "needle", std::nullopt, false, o, {.parallel = true})).suppressed_matches, 101u);
  EXPECT_NE(outcome_text(run_text_search(idx, "(a+)+$", std::nullopt, true, o, {.parallel = true})).find("src/f07.rs"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::live_index::search
