// search_text's own steps: the estimate, regex detection and correction,
// the match type, and the test of an untracked file against the search.
#include <gtest/gtest.h>

#include "tools/search/text_steps.h"

namespace tessarin::tools::search_tools {
namespace {

// Checks the pure steps behind search_text without an index or a repository: plain values go in,
// and the result is compared with a literal or a table row. The steps build on one another, since
// detection decides whether a query is treated as a pattern, correction offers a second pattern,
// and the match type turns those flags into the label and confidence of an answer. The last two
// tests cover the separate decision on files outside the index, first by content and then by path.
// Most tests walk a table, so a new case is usually one more row.
TEST(SearchTextSteps, EstimateInSixtyFourBits) {
  // The figure is limit * 20 + 50, so 10 gives 250 and the default limit of 50 gives 1050.
  // max_per_file is echoed but does not change it.
  EXPECT_EQ(search_text_estimate(10, std::nullopt), "Estimate for search_text: ~250 tokens (limit=10, max_per_file=5)");
  EXPECT_EQ(search_text_estimate(std::nullopt, 9), "Estimate for search_text: ~1050 tokens (limit=50, max_per_file=9)");
  // 4294967295 * 20 + 50 = 85899345950 does not fit in 32 bits, so the product must be widened
  // before it is multiplied.
  EXPECT_EQ(search_text_estimate(4294967295u, 4294967295u),
            "Estimate for search_text: ~85899345950 tokens (limit=4294967295, max_per_file=4294967295)");
}

TEST(SearchTextSteps, RegexDetectionAndCorrection) {
  // After C++ unescaping, the second query is two backslashes and a "b". It counts because the
  // second backslash still stands before a class letter.
  for (const char* q : {"a\\dx", "\\\\b", "\\Sx", "x\\W"}) EXPECT_TRUE(looks_like_regex(q)) << q;
  // A backslash before "n" or "x", or one with nothing after it, is not a sign of a regex.
  for (const char* q : {"plain", "\\n", "a\\x", "\\"}) EXPECT_FALSE(looks_like_regex(q)) << q;
  // A doubled backslash is halved before "n" and "t" too, though "\n" alone does not make a query
  // look like a regex. nullopt means nothing changed, which tells "no correction" apart from a
  // corrected text.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"fn\\\\s+\\\\w+", "fn\\s+\\w+"},
      {"\\\\\\d", "\\\\d"},  // the second and third backslash pair up
      {"a\\\\nb\\\\t", "a\\nb\\t"},
      {"\\\\x", std::nullopt},
      {"\\d+", std::nullopt},
      {"\\\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(autocorrect_double_escaped_regex(in), want) << in;
}

TEST(SearchTextSteps, MatchTypeTable) {
  std::optional<std::vector<std::string>> none;
  // One blank term still makes a non-empty list, so it earns the "terms" labels below, while an
  // empty list is labelled like no list at all.
  std::optional<std::vector<std::string>> blank_term = std::vector<std::string>{" "};
  std::optional<std::vector<std::string>> empty_list = std::vector<std::string>{};
  struct Row {
    bool structural, ranked;
    const std::optional<std::vector<std::string>>* terms;
    bool regex, detected, corrected;
    const char* label;
    float confidence;
  };
  // The rows fix the precedence: structural beats regex, regex beats terms and ranking, and within
  // regex "corrected" beats "detected". Ranking lowers a structural answer from 0.95 to 0.80 but
  // leaves a regex label untouched.
  const Row rows[] = {
      {true, true, &blank_term, true, true, true, "structural (tree-sitter structural matcher)", 0.80f},
      {true, false, &none, false, false, false, "structural (tree-sitter structural matcher)", 0.95f},
      {false, true, &none, true, true, true, "heuristic (auto-corrected regex)", 0.75f},
      {false, false, &none, true, true, false, "heuristic (auto-detected regex)", 0.80f},
      {false, true, &none, true, false, false, "heuristic (regex)", 0.85f},
      {false, true, &blank_term, false, false, false, "heuristic (ranked OR-literal terms)", 0.80f},
      {false, true, &empty_list, false, false, false, "heuristic (ranked literal)", 0.80f},
      {false, false, &blank_term, false, false, false, "constrained (OR-literal terms)", 0.95f},
      {false, false, &none, false, false, false, "constrained (literal)", 0.95f},
  };
  for (const auto& r : rows) {
    auto t = text_match_type(r.structural, r.ranked, *r.terms, r.regex, r.detected, r.corrected);
    EXPECT_EQ(t.label, r.label);
    EXPECT_FLOAT_EQ(t.confidence, r.confidence) << r.label;
  }
}

TEST(SearchTextSteps, UntrackedContentTest) {
  struct Row {
    const char* content;
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> terms;
    bool regex;
    std::optional<bool> case_sensitive;
    bool whole_word;
    bool want;
  };
  // Literal queries ignore case by default and regex queries do not. An underscore is a word
  // character, so "bar" is no whole word in "foo_bar". A terms list replaces the query even when
  // its terms are all blank, and a missing or invalid pattern simply does not match. The final "!"
  // keeps "(a+)+$" from matching, and its nested repeats give a backtracking engine a huge number
  // of splits to try.
  const Row rows[] = {
      {"Hello World", "world", std::nullopt, false, std::nullopt, false, true},
      {"Hello World", "world", std::nullopt, false, true, false, false},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", std::nullopt, false, std::nullopt, false, true},  // full lower-casing
      {"foo_bar bar", "bar", std::nullopt, false, std::nullopt, true, true},
      {"foo_bar", "bar", std::nullopt, false, std::nullopt, true, false},
      // A blank term counts as none; blanks inside a term are searched.
      {"alpha beta", "zzz", std::vector<std::string>{" ", "BETA "}, false, std::nullopt, false, false},
      {"alpha beta ", "zzz", std::vector<std::string>{" ", "BETA "}, false, std::nullopt, false, true},
      {"use_builtin", "use ", std::nullopt, false, std::nullopt, false, false},
      {"use_builtin\nused to", "^use ", std::nullopt, true, std::nullopt, false, false},
      {"x\nuse std", "^use ", std::nullopt, true, std::nullopt, false, false},  // "^" is the start of the file
      {"use std", "^use ", std::nullopt, true, std::nullopt, false, true},
      // Whole words: no word character before or after the term.
      {"stop at self. end", "self.", std::nullopt, false, std::nullopt, true, true},
      {"self.x = 1", "self.", std::nullopt, false, std::nullopt, true, false},
      {"alpha beta", "alpha", std::vector<std::string>{" "}, false, std::nullopt, false, false},
      {"alpha", "  ", std::nullopt, false, std::nullopt, false, false},
      {"fn main() {}", "^fn\\s+main", std::nullopt, true, std::nullopt, false, true},
      {"x\nfn main()", "^fn", std::nullopt, true, std::nullopt, false, false},  // "^" is the start of the file
      {"FN main", "fn", std::nullopt, true, std::nullopt, false, false},        // regex defaults to case-sensitive
      {"FN main", "fn", std::nullopt, true, false, false, true},
      {"abc", "(", std::nullopt, true, std::nullopt, false, false},
      {"abc", std::nullopt, std::nullopt, true, std::nullopt, false, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "(a+)+$", std::nullopt,
       true, std::nullopt, false, false},
  };
  for (const auto& r : rows) {
    UntrackedSearch s;
    s.query = r.query;
    s.terms = r.terms;
    s.regex_mode = r.regex;
    s.options.case_sensitive = r.case_sensitive;
    s.options.whole_word = r.whole_word;
    EXPECT_EQ(untracked_content_matches(r.content, s), r.want) << r.content << " / " << r.query.value_or("-");
  }
}

TEST(SearchTextSteps, UntrackedPathTests) {
  live_index::search::TextSearchOptions o;
  EXPECT_TRUE(untracked_path_in_search("src/new.rs", o));
  EXPECT_FALSE(untracked_path_in_search("vendor/x/new.rs", o));
  EXPECT_FALSE(untracked_path_in_search(".claude/gsd-x/a.md", o));
  // Both flags stay on until the options are reset below, so the language and glob checks run
  // without noise filtering.
  o.include_vendor = o.include_personal_tooling = true;
  EXPECT_TRUE(untracked_path_in_search("vendor/x/new.rs", o));
  o.language = static_cast<std::uint8_t>(parsing::LanguageId::Rust);
  // The extension is compared without regard to case.
  EXPECT_TRUE(untracked_path_in_search("src/NEW.RS", o));
  EXPECT_FALSE(untracked_path_in_search("src/new.py", o));
  // A name that is just ".rs" has no extension, so it is not a Rust file.
  EXPECT_FALSE(untracked_path_in_search("src/.rs", o));
  o.language = live_index::search::kAnyLanguage;
  o.glob = "src/**/*.rs";
  EXPECT_TRUE(untracked_path_in_search("src/a/b.rs", o));
  EXPECT_FALSE(untracked_path_in_search("lib/b.rs", o));
  o.exclude_glob = "**/b.rs";
  // The exclusion wins over the inclusion: this same path passed with the glob alone.
  EXPECT_FALSE(untracked_path_in_search("src/a/b.rs", o));
  // Starting from fresh options makes the scope the one reason for the next refusal.
  o = {};
  o.scope = live_index::search::PathScope::directory("src");
  EXPECT_FALSE(untracked_path_in_search("lib/a.rs", o));
  o.scope = {};
  o.tier_filter = 2;
  EXPECT_FALSE(untracked_path_in_search("src/a.rs", o));
}

}  // namespace
}  // namespace tessarin::tools::search_tools
