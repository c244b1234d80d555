// The score arithmetic, its floor and order, the engine's own sources,
// noise hiding after the cut and the file tally.
#include <gtest/gtest.h>

#include "support/hand_index.h"
#include "tools/explore/ranking.h"

namespace tessarin::tools::explore_steps {
namespace {

// Feeds hand-made symbol hits to the ranking functions and checks what comes back. A Hit is one
// row of test data: map_of turns a list of them into the map that rank_symbol_hits takes, and
// words supplies a query of a chosen length. The ranked result then goes through
// hide_noise_results, which changes it in place, while tally_result_files is tried on symbols
// built directly.
struct Hit {
  std::string name, kind, path;
  std::uint64_t hits;
  std::vector<std::string> terms;
};

// The entry is held by reference, so filling it changes the map. The hit count is assigned and the
// terms are inserted, so a list should name a given name, kind and path once: a second row for it
// would replace the count but add to the terms.
ExploreSymbolHitMap map_of(const std::vector<Hit>& hits) {
  ExploreSymbolHitMap m;
  for (const auto& h : hits) {
    auto& e = symbol_hit_entry(m, h.name, h.kind, h.path);
    e.hits = h.hits;
    e.matched_terms.insert(h.terms.begin(), h.terms.end());
  }
  return m;
}

// The words are distinct and start at w0, so the terms w0 to w2 in the rows are real words of the
// query. Changing n alters the share of the query that a hit matched and leaves the hit alone.
std::vector<std::string> words(std::size_t n) {
  std::vector<std::string> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back("w" + std::to_string(i));
  return w;
}

// The factors written out in the table show the arithmetic: one, two and three matched terms go
// with 8, 32 and 72, which is 8 times the square of the count. The first two rows hold the same
// hit, and it drops out when the query grows from two words to four. With concept_matched set, one
// term out of nine words is still listed, but zero hits are not.
TEST(ExploreRanking, ScoresFloorAndOrder) {
  const auto index = testkit::hand_index({{"src/docs/types.rs"}, {"src/engine.rs"}});
  struct Row {
    Hit hit;
    bool concept_matched;
    std::size_t words;
    std::uint64_t score;  // 0: below the floor, not listed
  } rows[] = {
      {{"T", "type", "src/docs/types.rs", 1, {"w0"}}, false, 2, 12},
      {{"T", "type", "src/docs/types.rs", 1, {"w0"}}, false, 4, 0},
      {{"run", "fn", "src/engine.rs", 3, {"w0", "w1"}}, false, 3, 2304},
      {{"run", "fn", "src/engine.rs", 1, {"w0", "w1", "w2"}}, false, 4, 4 * 8 * 72},
      {{"x", "let", "gone.rs", 1, {"w0"}}, true, 9, 1 * 1 * 8 * 8},
      {{"M", "mod", "src/engine.rs", 1, {"w0", "w1"}}, true, 9, 3 * 8 * 32},
      {{"K", "key", "src/engine.rs", 1, {}}, false, 2, 8},
      {{"K", "key", "src/engine.rs", 0, {"w0"}}, true, 1, 0},
  };
  for (const auto& r : rows) {
    // The map holds a single hit, so the limit of 10 cannot be what empties the list; an empty
    // result comes from the score.
    auto out = rank_symbol_hits(map_of({r.hit}), index, r.concept_matched, words(r.words), 10);
    SCOPED_TRACE(r.hit.name + " " + std::to_string(r.words));
    if (r.score == 0) {
      EXPECT_TRUE(out.symbols.empty());
      continue;
    }
    ASSERT_EQ(out.symbols.size(), 1u);
    EXPECT_EQ(out.symbols[0].score, r.score);
    // Relative scores are fractions of the best score, so a lone symbol gets 1.0 whatever its own
    // score is.
    EXPECT_EQ(out.relative_scores, std::vector<float>{1.0f});
  }

  // Equal scores by name (a prefix first), then path, then kind label; the
  // engine's own sources never listed; `limit` cuts after the floor.
  auto out = rank_symbol_hits(map_of({{"beta", "fn", "src/a.rs", 1, {}},
                                      {"alpha", "fn", "src/b.rs", 1, {}},
                                      {"abc", "fn", "src/a.rs", 1, {}},
                                      {"ab", "fn", "src/a.rs", 1, {}},
                                      {"ab", "fn", "lib/a.rs", 1, {}},
                                      {"ab", "class", "lib/a.rs", 1, {}},
                                      {"top", "fn", "src/a.rs", 2, {}},
                                      {"own", "fn", "src/protocol/explore/table.cpp", 9, {}},
                                      {"own", "fn", "x/protocol/explore/ranking.h", 9, {}},
                                      {"kept", "fn", "src/protocol/explore/notes.md", 1, {}},
                                      {"kept", "fn", "src/protocol/explorer/a.cpp", 1, {}}}),
                             testkit::hand_index({}), true, words(1), 9);
  // Eleven hits go in with a limit of 9. The two rows named own have the most hits, so they would
  // take two places if they were dropped after the cut; all nine others are expected, which shows
  // they go before it. The directory alone does not exclude a file, since notes.md beside those
  // sources stays.
  std::vector<std::string> got;
  for (const auto& s : out.symbols) got.push_back(s.name + " " + s.kind_label + " " + s.path);
  // Score comes before path: by path alone explore/notes.md would precede explorer/a.cpp, because
  // a slash sorts before r, but the Markdown file has the lower score.
  EXPECT_EQ(got, (std::vector<std::string>{"top fn src/a.rs", "ab class lib/a.rs", "ab fn lib/a.rs", "ab fn src/a.rs",
                                           "abc fn src/a.rs", "alpha fn src/b.rs", "beta fn src/a.rs",
                                           "kept fn src/protocol/explorer/a.cpp",
                                           "kept fn src/protocol/explore/notes.md"}));
  EXPECT_EQ(out.relative_scores.front(), 1.0f);
  // The best symbol has 2 hits at weight 8, which is 16, and the last has 1 hit at weight 2. The
  // kind is the same for both and cancels out, so 2 / 16 = 0.125.
  EXPECT_EQ(out.relative_scores.back(), 0.125f);  // Markdown weighs 2 of 8
  EXPECT_TRUE(rank_symbol_hits(map_of({{"a", "fn", "src/a.rs", 1, {}}}), index, true, words(1), 0).symbols.empty());
  EXPECT_TRUE(rank_symbol_hits({}, index, false, {}, 10).symbols.empty());
}

TEST(ExploreRanking, HidingAfterTheCutAndTally) {
  const auto index = testkit::hand_index({{"src/a.rs"}, {"vendor/v.rs"}, {"src/c.rs"}, {"src/d.rs"}});
  const auto flags = noise_flags(false, false, false);
  // limit 3 of four: the vendored second is hidden and counted, the fourth neither.
  auto listed = rank_symbol_hits(map_of({{"a", "fn", "src/a.rs", 4, {}},
                                         {"b", "fn", "vendor/v.rs", 3, {}},
                                         {"c", "fn", "src/c.rs", 2, {}},
                                         {"d", "fn", "src/d.rs", 1, {}}}),
                                 index, true, words(1), 3);
  std::vector<ExploreCodeLine> lines{{"src/c.rs", "x", 1}, {"vendor/v.rs", "y", 2}, {"gone.rs", "z", 3}};
  // The count covers both lists: one symbol (b) and two code lines, the vendored one and the one
  // in gone.rs, which the index does not hold.
  EXPECT_EQ(hide_noise_results(listed, lines, flags, index), 3u);
  ASSERT_EQ(listed.symbols.size(), 2u);
  EXPECT_EQ(listed.symbols[1].name, "c");
  // The scores are a parallel list, so b's 0.75 has to leave together with b. If it stayed, c
  // would be paired with the wrong score.
  EXPECT_EQ(listed.relative_scores, (std::vector<float>{1.0f, 0.5f}));
  ASSERT_EQ(lines.size(), 1u);

  // The best one hidden: the rest keep their scores.
  auto top_hidden = rank_symbol_hits(
      map_of({{"b", "fn", "vendor/v.rs", 4, {}}, {"c", "fn", "src/c.rs", 2, {}}}), index, true, words(1), 10);
  std::vector<ExploreCodeLine> none;
  // The score of c was set against b's 4 hits, 2 / 4 = 0.5, and is not scaled up to 1.0 once b is
  // gone.
  EXPECT_EQ(hide_noise_results(top_hidden, none, flags, index), 1u);
  EXPECT_EQ(top_hidden.relative_scores, std::vector<float>{0.5f});

  // Symbols and code lines both add to a file's count: c.rs gets 1 + 2 = 3, a.rs 1 + 1 = 2 and
  // b.rs 1. The limit of 2 then drops b.rs, although its symbol comes first in the input.
  std::vector<ExploreRankedSymbol> symbols{{"a", "fn", "b.rs", 0}, {"b", "fn", "a.rs", 0}, {"c", "fn", "c.rs", 0}};
  std::vector<ExploreCodeLine> code{{"c.rs", "", 1}, {"c.rs", "", 2}, {"a.rs", "", 3}};
  auto tally = tally_result_files(symbols, code, 2);
  ASSERT_EQ(tally.size(), 2u);
  EXPECT_EQ(tally[0].path, "c.rs");
  EXPECT_EQ(tally[0].count, 3u);
  EXPECT_EQ(tally[1].path, "a.rs");
  EXPECT_EQ(tally[1].count, 2u);
  EXPECT_TRUE(tally_result_files(symbols, code, 0).empty());
  EXPECT_TRUE(tally_result_files({}, {}, 10).empty());
}

}  // namespace
}  // namespace tessarin::tools::explore_steps
