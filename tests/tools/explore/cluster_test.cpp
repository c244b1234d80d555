// Identifier tokens, term-token matches and the auto-derived cluster: seed
// files, promoted signals, their order and their caps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/hand_index.h"
#include "tools/explore/cluster.h"

namespace tessarin::tools::explore_steps {
namespace {

using K = parsing::SymbolKind;
using V = std::vector<std::string>;

TEST(ExploreCluster, TokensAndTermMatches) {
  // A new token starts where a capital follows a small letter or a digit, and at separators. A run
  // of capitals is not divided from the word it leads into, so parseJSONValue gives parse and
  // jsonvalue, not json and value. Tokens come out in lower case.
  const std::pair<const char*, V> rows[] = {
      {"parseJSONValue", {"parse", "jsonvalue"}},
      {"IOErrorKind", {"ioerror", "kind"}},
      {"utf8Decode", {"utf8", "decode"}},
      {"snake_case_name", {"snake", "case", "name"}},
      {"__init__", {"init"}},
      {"___", {}},
      {"a::b.c/d-e f", {"a", "b", "c", "d", "e", "f"}},
      {"GitignoreMatcher::matched", {"gitignore", "matcher", "matched"}},
      {"\xC3\xA9t\xC3\xA9" "Fini", {"\xC3\xA9t\xC3\xA9", "fini"}},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(split_identifier_tokens(name), want) << name;

  // A pair matches when it is equal apart from case or shares its first five characters. "decay"
  // and "decays" share five and match; "auth" and "authentication" share four and do not, yet
  // "auth" and "AUTH" are equal.
  const std::tuple<const char*, const char*, bool> matches[] = {
      {"config", "configuration", true}, {"auth", "authentication", false}, {"auth", "AUTH", true},
      {"frecency", "frecency", true},    {"decay", "decays", true},         {"deca", "decay", false},
      // Characters, not bytes: "étés" shares 4 with "étést".
      {"\xC3\xA9t\xC3\xA9s\xC3\xA9" "1", "\xC3\xA9t\xC3\xA9s\xC3\xA9" "2", true},
      {"\xC3\xA9t\xC3\xA9s1", "\xC3\xA9t\xC3\xA9st", false},
  };
  for (const auto& [term, token, want] : matches) EXPECT_EQ(term_matches_token(term, token), want) << term << token;
}

// Builds the hit map by hand. Each term is added with zero points, and the score is then set
// outright, so a row's number is the file's exact score whatever adding the terms did to it.
ExploreFileHitMap hits_of(const std::vector<std::tuple<std::string, std::vector<std::string>, std::uint64_t>>& rows) {
  ExploreFileHitMap m;
  for (const auto& [path, terms, score] : rows) {
    for (const auto& t : terms) add_file_hit(m, path, t, 0);
    m[path].score = score;
  }
  return m;
}

TEST(ExploreCluster, SeedFilesAndPromotedSignals) {
  const V terms{"frecency", "decay"};
  // FrecencyStore is defined in two files to check that a name is promoted once. HashMapCache,
  // main, Test, PROCESS and run match no term, so sitting in a seed file does not promote them.
  auto index = testkit::hand_index({
      {"src/frecency.rs",
       parsing::LanguageId::Rust,
       {{"FrecencyStore", K::Struct},
        {"HashMapCache", K::Struct},
        {"main", K::Function},
        {"Test", K::Function},
        {"PROCESS", K::Function},
        {"run", K::Function},
        {"decay_score", K::Function},
        {"processor_decay", K::Function}}},
      {"src/other.rs", parsing::LanguageId::Rust, {{"FrecencyStore", K::Struct}, {"decay", K::Constant}}},
      {"docs/decay.md", parsing::LanguageId::Markdown, {{"Decay frecency", K::Section}}},
      {"src/single.rs", parsing::LanguageId::Rust, {{"FrecencySingle", K::Struct}}},
  });
  // decay.md weighs 2: 2 × (200 + 40) = 480; frecency.rs: 8 × (4 + 40) = 352;
  // other.rs: 8 × (0 + 40) = 320; single.rs matched one term; gone.rs is not
  // indexed.
  const auto files = hits_of({{"src/frecency.rs", terms, 4},
                              {"src/other.rs", terms, 0},
                              {"docs/decay.md", terms, 200},
                              {"src/single.rs", {"frecency"}, 900},
                              {"gone.rs", terms, 900}});
  // The limit of 10 is above what either list can reach here, so three seed files and four signals
  // are the result of the function's own rules and not of the caller's limit.
  auto c = collect_explore_candidates(index, terms, files, 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seed_terms, terms);
  EXPECT_EQ(c->seed_files, (V{"docs/decay.md", "src/frecency.rs", "src/other.rs"}));
  // "Decay frecency": 8 + 1 + 2 + 24 + 480 + 10 = 525; FrecencyStore keeps
  // its better score of two files, 8 + 5 + 2 + 12 + 352 + 10 = 389; then
  // processor_decay 388, decay_score 387 (and decay 351, past the four).
  EXPECT_EQ(c->promoted_signals, (V{"Decay frecency", "FrecencyStore", "processor_decay", "decay_score"}));

  // A smaller limit cuts both lists, and each keeps its best entries in the same order.
  auto two = collect_explore_candidates(index, terms, files, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->seed_files, (V{"docs/decay.md", "src/frecency.rs"}));
  EXPECT_EQ(two->promoted_signals, (V{"Decay frecency", "FrecencyStore"}));
  // A limit of zero is treated as one, so a cluster that exists is never returned with empty
  // lists.
  auto zero = collect_explore_candidates(index, terms, files, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->seed_files, V{"docs/decay.md"});
  EXPECT_EQ(zero->promoted_signals, V{"Decay frecency"});

  // One search term is not enough for a cluster, even though the files have hits. The next two
  // checks leave no seed file, once for too few matched terms and once for a path absent from the
  // index.
  EXPECT_FALSE(collect_explore_candidates(index, {"frecency"}, files, 10));
  EXPECT_FALSE(collect_explore_candidates(index, terms, hits_of({{"src/single.rs", {"frecency"}, 900}}), 10));
  EXPECT_FALSE(collect_explore_candidates(index, terms, hits_of({{"gone.rs", terms, 9}}), 10));
  // Seed files whose symbols match no term: nothing, not an empty cluster.
  auto plain = testkit::hand_index({{"src/a.rs", parsing::LanguageId::Rust, {{"HashMapCache", K::Struct}, {"___"}}}});
  EXPECT_FALSE(collect_explore_candidates(plain, terms, hits_of({{"src/a.rs", terms, 1}}), 10));
}

TEST(ExploreCluster, TiesAndDistinctiveness) {
  // Equal seed scores by path; equal signal scores by name in byte order,
  // capitals first; a name used often counts for less.
  std::vector<testkit::HandReference> uses;
  // The eleven uses are attached to c.rs, which defines nothing and has no hits, so they change
  // how common the name is without adding a seed file or a signal.
  for (int i = 0; i < 11; ++i) uses.push_back({"ParserHot"});
  auto index = testkit::hand_index({
      {"b.rs", parsing::LanguageId::Rust, {{"parser_b", K::Function}, {"ParserHot", K::Function}}},
      {"a.rs", parsing::LanguageId::Rust, {{"parser_a", K::Function}, {"Parser_a", K::Function}}},
      {"c.rs", parsing::LanguageId::Rust, {}, uses},
  });
  const V terms{"parser", "tree"};
  auto c = collect_explore_candidates(index, terms, hits_of({{"b.rs", terms, 0}, {"a.rs", terms, 0}}), 10);
  ASSERT_TRUE(c);
  // b.rs comes first both in the index and in the hits, so this order can only come from comparing
  // paths.
  EXPECT_EQ(c->seed_files, (V{"a.rs", "b.rs"}));
  // On equal scores ParserHot would come first, because H sorts before the underscore in Parser_a.
  // Its last place shows that the frequent use lowered its score.
  EXPECT_EQ(c->promoted_signals, (V{"Parser_a", "parser_a", "parser_b", "ParserHot"}));
}

}  // namespace
}  // namespace tessarin::tools::explore_steps
