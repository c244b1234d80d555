/*
 * Checks how an edit finds the symbol it is meant for, and what it answers when it finds none or
 * several. Hand-built records go through resolve_symbol_for_edit, mostly by way of the failure
 * helper, and the whole message is compared, so wording and order are fixed here. The scoring and
 * distance functions behind the suggestions are also tested directly, the distance against a plain
 * reference table. Records count lines from 0, while requests and messages count from 1.
 */
#include "tools/edit/apply/target.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tessarin::tools::edit {
namespace {

using parsing::SymbolKind;
using parsing::SymbolRecord;

SymbolRecord named(std::string name, std::uint32_t line, SymbolKind kind = SymbolKind::Function) {
  SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.line_start = line;
  s.line_end = line;
  s.byte_start = line * 10;
  s.byte_end = line * 10 + 5;
  return s;
}

live_index::IndexedFile file_of(std::vector<SymbolRecord> symbols,
                                live_index::ParseStatus status = live_index::ParseStatus::parsed()) {
  live_index::IndexedFile f;
  f.relative_path = "src/lib.rs";
  f.symbols = std::move(symbols);
  f.parse_status = std::move(status);
  return f;
}

// Returns the error message of a lookup that must fail. An unexpected success is recorded as a
// test failure and yields an empty string, so the caller's comparison fails too.
std::string failure(const live_index::IndexedFile& f, std::string_view name,
                    std::optional<std::string_view> kind = std::nullopt,
                    std::optional<std::uint32_t> line = std::nullopt) {
  auto r = resolve_symbol_for_edit(f, name, kind, line);
  EXPECT_FALSE(r.ok()) << name;
  return r.ok() ? std::string() : r.error().message();
}

TEST(EditTarget, SimilarityScores) {
  struct Row {
    const char* query;
    const char* name;
    std::optional<NameScore> want;
  };
  // The score is the share of matching characters per thousand of the longer normalized name,
  // rounded down. "procesdata" against "processdata" is one edit in 11 characters, so 10/11 gives
  // 909; "parse" against "parsers" is 5/7, so 714. A name that continues the query after a
  // separator gets at least 900. Where no distance is known, 4 stands in, one more than the
  // largest distance that is measured.
  const std::vector<Row> rows = {
      {"proces_data", "process_data", NameScore{909, 1}},
      {"parse", "parser", NameScore{833, 1}},
      {"parse", "parse_config", NameScore{900, 4}},
      {"parse", "parse.config", NameScore{900, 4}},
      {"parse", "parse_cfg", NameScore{900, 3}},     // 625 raised by the prefix rule, distance kept
      {"parse", "parse_cfgxy", NameScore{900, 4}},   // lengths differ by 5: no distance
      {"FooBar", "foo_bar", NameScore{1000, 0}},
      {"abcde", "abcxy", NameScore{600, 2}},
      {"abcdefghij", "abcdefghix", NameScore{900, 1}},
      {"parse", "parsers", NameScore{714, 2}},       // continues with a letter: no prefix score
      {"ab", "ab_cdefgh", std::nullopt},             // short query: no prefix rule
      {"a_b", "a_b_cdefg", std::nullopt},
      {"abc", "xyz", std::nullopt},
      {"abc", "++", std::nullopt},                   // punctuation only
      {"::", "a", std::nullopt},
      {"val\xC2\xB2", "VAL_\xC2\xB2", NameScore{1000, 0}},  // superscript two (No) is numeric
      {"\xC3\x84pfel", "\xC3\xA4pfel_x", NameScore{900, 1}},  // full lower-casing before the prefix test
  };
  for (const auto& r : rows) EXPECT_EQ(score_name_candidate(r.query, r.name), r.want) << r.query << " / " << r.name;
  // Case and punctuation are dropped before names are compared, which is why "FooBar" and
  // "foo_bar" score 1000.
  EXPECT_EQ(normalize_name_for_match("Foo_Bar-9"), "foobar9");
  EXPECT_EQ(name_edit_distance("kitten", "sitting"), std::optional<std::uint64_t>(3));
  // Four substitutions lie beyond the bound of 3, so there is no distance at all rather than a
  // capped one.
  EXPECT_EQ(name_edit_distance("abcd", "wxyz"), std::nullopt);
  // Characters are counted, not bytes: the accented letter takes two bytes but is one of the two
  // characters.
  EXPECT_EQ(collect_name_chars("a\xC3\xA9").size(), 2u);
}

// The bounded distance agrees with a plain full Levenshtein table.
TEST(EditTarget, EditDistanceMatchesAFullTable) {
  // Cell d[i][j] holds the cost of turning the first i characters of x into the first j of y. The
  // first row and column are pure insertions and deletions, and have to be filled before the loops
  // read them.
  auto full = [](const std::u32string& x, const std::u32string& y) {
    std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
    for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i)
      for (std::size_t j = 1; j <= y.size(); ++j)
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    return d[x.size()][y.size()];
  };
  // A fixed seed gives the same pairs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Few letters make matches and near misses frequent. The accented one takes two bytes in UTF-8,
  // so a distance counted in bytes would disagree with the table.
  const std::u32string alphabet = U"abc\u00e9";
  for (int round = 0; round < 3000; ++round) {
    std::u32string x, y;
    // Lengths run from 0 to 8, so empty names and pairs more than 3 apart in length both occur.
    for (std::size_t i = rng() % 9; i > 0; --i) x += alphabet[rng() % alphabet.size()];
    for (std::size_t i = rng() % 9; i > 0; --i) y += alphabet[rng() % alphabet.size()];
    std::string a, b;
    for (char32_t c : x) text::append_utf8(a, c);
    for (char32_t c : y) text::append_utf8(b, c);
    const std::size_t want = full(x, y);
    const auto got = name_edit_distance(a, b);
    if (want <= 3) {
      ASSERT_EQ(got, std::optional<std::uint64_t>(want)) << a << " / " << b;
    } else {
      ASSERT_EQ(got, std::nullopt) << a << " / " << b;
    }
  }
}

TEST(EditTarget, AnswersForFoundAmbiguousAndNotFound) {
  // The order of the list differs from the order of the lines: process_data is on the first line
  // of the three but has index 2, and the index is what the lookup must return.
  const auto f = file_of({named("handler", 9), named("handler", 41), named("process_data", 3)});
  auto found = resolve_symbol_for_edit(f, "process_data", std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->index, 2u);
  EXPECT_EQ(found->symbol, f.symbols[2]);

  EXPECT_EQ(failure(f, "handler"),
            "Ambiguous: multiple definitions of `handler`. Pass `symbol_line` to disambiguate. Candidate lines: 10, 42");
  auto second = resolve_symbol_for_edit(f, "handler", std::nullopt, 42u);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->index, 1u);

  EXPECT_EQ(failure(f, "proces_data"), "Symbol not found: proces_data did_you_mean: [process_data]");
  EXPECT_EQ(failure(f, "zzz"), "Symbol not found: zzz");
  // A name excluded by its kind or line is never offered; its namesakes may be.
  const auto kinds = file_of({named("parse", 1), named("parser", 2)});
  // Both records are functions, so asking for a struct excludes "parse" itself. It is not
  // suggested back, although it would score highest.
  EXPECT_EQ(failure(kinds, "parse", "struct"), "Symbol not found: struct parse did_you_mean: [parser]");
  EXPECT_EQ(failure(kinds, "parse", std::nullopt, 7u), "Symbol not found: parse at line 7 did_you_mean: [parser]");
  EXPECT_EQ(failure(kinds, "parser", std::nullopt, 0u), "Symbol not found: parser at line 0 did_you_mean: [parse]");
  EXPECT_EQ(failure(kinds, "parse", "fn", 4294967295u),
            "Symbol not found: fn parse at line 4294967295 did_you_mean: [parser]");
  // Candidate lines are counted in 64 bits.
  const auto far = file_of({named("x", 4294967295u), named("x", 4294967295u)});
  // The stored line is the largest 32-bit value; adding 1 in 32 bits would print 0.
  EXPECT_EQ(failure(far, "x"),
            "Ambiguous: multiple definitions of `x`. Pass `symbol_line` to disambiguate. Candidate lines: 4294967296, "
            "4294967296");
}

TEST(EditTarget, SuggestionsAreDistinctBestFirstAndAtMostThree) {
  std::vector<SymbolRecord> overloads;
  for (std::uint32_t i = 0; i < 5; ++i) overloads.push_back(named("handler", 10 + i));
  // Five overloads share one name, which is offered once and does not use up the three places.
  EXPECT_EQ(failure(file_of(overloads), "handlr"), "Symbol not found: handlr did_you_mean: [handler]");

  // Equal score and distance: the earlier line first; then by score.
  const auto many = file_of({named("parse_b", 20), named("parse_a", 30), named("parses", 5), named("parse_c", 10),
                             named("  parse_d  ", 1), named("", 2), named("+", 3)});
  EXPECT_EQ(failure(many, "parse"), "Symbol not found: parse did_you_mean: [parse_d, parse_c, parse_b]");
  const auto ranked = file_of({named("parsers", 1), named("parse_config", 2), named("pars", 3)});
  // Scores are 900, 800 and 714, so neither line order nor list order matters here.
  EXPECT_EQ(failure(ranked, "parse"), "Symbol not found: parse did_you_mean: [parse_config, pars, parsers]");
}

TEST(EditTarget, ParseNotesComeBeforeSuggestions) {
  // A file that failed to parse may still carry symbols, and they are still searched for
  // suggestions.
  const auto failed = file_of({named("load", 1)}, live_index::ParseStatus::failed("boom"));
  EXPECT_EQ(failure(failed, "loadd"),
            "Symbol not found: loadd (file failed to parse: boom \u2014 symbol tools unavailable for this file) "
            "did_you_mean: [load]");
  const auto partial = file_of({}, live_index::ParseStatus::partial("syntax"));
  EXPECT_EQ(failure(partial, "x"),
            "Symbol not found: x (file partially parsed with errors: syntax \u2014 some symbols may be missing)");
}

TEST(EditTarget, HostileNamesGiveTextsWithoutThrowing) {
  const auto f = file_of({named("alpha", 1), named("", 2), named("beta", 3)});
  // A name stored empty (its bytes were no UTF-8) is never offered.
  EXPECT_EQ(failure(f, "x"), "Symbol not found: x");
  // An empty query has no characters to compare and gets no suggestion.
  EXPECT_EQ(failure(file_of({named("alpha", 1)}), ""), "Symbol not found: ");
  // A name of one mebibyte is far too long for a distance to "alpha" or "beta", and the message
  // still repeats it in full.
  const std::string huge(1 << 20, 'a');
  EXPECT_EQ(failure(f, huge), "Symbol not found: " + huge);
  // The explicit length keeps the NUL byte, where the plain constructor would stop at "alp". The
  // message must carry all five bytes.
  const std::string nul("alp\0a", 5);
  EXPECT_EQ(failure(f, nul), "Symbol not found: " + nul + " did_you_mean: [alpha]");
  // The invalid byte does not prevent a near match, and it reaches the message unchanged.
  const std::string invalid = "alph\xFF";
  EXPECT_EQ(failure(f, invalid), "Symbol not found: " + invalid + " did_you_mean: [alpha]");
}

}  // namespace
}  // namespace tessarin::tools::edit
