/*
 * Pins the scores and tie-breaks that rank file paths against a typed query. The query is cut into
 * lower-case tokens, and text and tokens go together in a SignalContext to two scoring functions:
 * one judges the path itself, the other its commit coupling with an anchor file. The ordering test
 * hands the same text and tokens to a comparator in which true means the first path comes earlier.
 */
#include "live_index/ranking/rank_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "live_index/search/path_tokens.h"

namespace tessarin::live_index {
namespace {

struct Query {
  // Must stay declared before tokens: members are initialised in declaration order, and tokens are
  // cut from text because q has been moved from by then.
  std::string text;
  std::vector<std::string> tokens;
  explicit Query(std::string q) : text(std::move(q)), tokens(search::lowercase_path_tokens(text)) {}
  SignalContext context() const {
    SignalContext c;
    c.query = text;
    c.query_tokens = tokens;
    return c;
  }
};

// Only ASCII letters are lowered, so Émile keeps its capital, while the wide space U+3000 does
// split. Runs of separators leave no empty tokens.
TEST(PathTokens, SplitAtWhiteSpaceAndSlashLowerCasingAscii) {
  EXPECT_EQ(search::lowercase_path_tokens("  Src/Foo.RS  bar\u3000Émile//x "),
            (std::vector<std::string>{"src", "foo.rs", "bar", "Émile", "x"}));
  EXPECT_TRUE(search::lowercase_path_tokens(" / \t/").empty());
  // Bytes that are no UTF-8 stay inside their token.
  EXPECT_EQ(search::lowercase_path_tokens("a\xff b"), (std::vector<std::string>{"a\xff", "b"}));
}

TEST(PathMatchScore, Levels) {
  // The whole path, or a tail of it that includes a directory, gives 1000; a bare file name below
  // a directory gives 100. The start of a file name gives 50 for foo in src/foobar.rs, but the
  // shorter fo gets 10. A tail need not begin at a directory boundary: a/b.rs scores 1000 on
  // xa/b.rs.
  struct Case {
    const char* query;
    const char* path;
    float score;
  } cases[] = {
      {"foo.rs", "src/foo.rs", 100},      {"foo.rs", "foo.rs", 1000},      {"SRC/Foo.RS", "src/foo.rs", 1000},
      {"src foo.rs", "src/foo.rs", 1000}, {"src foo.rs", "lib/foo.rs", 100}, {"foo", "src/foobar.rs", 50},
      {"fo", "src/foobar.rs", 10},        {"a/b.rs", "x/a/b.rs", 1000},    {"a/b.rs", "xa/b.rs", 1000},
      {"b.rs", "x/ab.rs", 10},            {"zzz", "a.rs", 0},              {".git", "dir/.gitignore", 50},
      {"foo", "foo.rs/..", 10},           {"tar", "a/tar.gz.x", 50},
  };
  for (const Case& c : cases) {
    const Query q(c.query);
    EXPECT_EQ(path_match_score(c.path, q.context()), c.score) << c.query << " vs " << c.path;
  }
  const Query none("  ");
  EXPECT_EQ(path_match_score("a.rs", none.context()), 0);
}

TEST(CoChangeScore, AnchorExclusionsAndPartnerGates) {
  struct Case {
    const char* anchor;
    bool fires;
  } anchors[] = {
      {"yarn.lock", false},
      {"docs/CHANGELOG.md", false},
      {"./CHANGELOG.md", false},
      {".github/workflows/ci.yml", false},
      {".github\\workflows\\ci.yaml", false},
      {".github/workflows/README.md", true},
      {"sub/.github/workflows/ci.yml", true},
      {"docs/changelog.md", true},
  };
  for (const Case& c : anchors) {
    const std::string anchor = c.anchor;
    // Asking for the anchor's own file name passes the name gate, so with 3 commits and a coupling
    // of 0.5 the exclusions alone decide. They mind case for CHANGELOG.md, and workflow files are
    // excluded only under a root .github.
    const Query q(std::string(path_file_name(anchor)));
    SignalContext ctx = q.context();
    ctx.anchor_path = anchor;
    ctx.shared_commits = 3;
    ctx.coupling_score = 0.5f;
    EXPECT_EQ(co_change_score("any", ctx), c.fires ? 0.5f : 0.0f) << c.anchor;
  }

  const Query q("lib.rs");
  const float bad_scores[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
  for (float s : bad_scores) {
    SignalContext ctx = q.context();
    ctx.anchor_path = "core/lib.rs";
    ctx.shared_commits = 5;
    ctx.coupling_score = s;
    EXPECT_EQ(co_change_score("x", ctx), 0.0f) << s;
  }
  SignalContext one = q.context();
  one.anchor_path = "core/lib.rs";
  one.shared_commits = 1;
  one.coupling_score = 0.9f;
  EXPECT_EQ(co_change_score("x", one), 0.0f);
  // The query must name the anchor.
  const Query other("main.rs");
  SignalContext off = other.context();
  off.anchor_path = "core/lib.rs";
  off.shared_commits = 5;
  off.coupling_score = 0.9f;
  EXPECT_EQ(co_change_score("x", off), 0.0f);

  // Each partner is a path with its shared commits and coupling. net/lib.rs fails on its single
  // commit despite 0.9, and UI/lib.rs finds no partner because the lookup minds case.
  CoChangeAnchor anchor{"core/lib.rs", {{"ui/lib.rs", {4, 0.7f}}, {"net/lib.rs", {1, 0.9f}}}};
  EXPECT_EQ(co_change_boost("ui/lib.rs", q.text, q.tokens, std::nullopt, &anchor), (std::pair<std::uint32_t, float>{4, 0.7f}));
  EXPECT_FALSE(co_change_boost("net/lib.rs", q.text, q.tokens, std::nullopt, &anchor));
  EXPECT_FALSE(co_change_boost("UI/lib.rs", q.text, q.tokens, std::nullopt, &anchor));
  EXPECT_FALSE(co_change_boost("ui/lib.rs", q.text, q.tokens, std::nullopt, nullptr));
}

// Leading components are counted up to the first mismatch, ignoring case: src/b/a/x.rs shares just
// src, as its later a is out of step.
TEST(SharedPathPrefixLen, ComparesTheAnchorsDirectories) {
  EXPECT_EQ(shared_path_prefix_len("src/a/x.rs", "SRC/A/y.rs"), 2u);
  EXPECT_EQ(shared_path_prefix_len("src/a/x.rs", "src/a"), 2u);
  EXPECT_EQ(shared_path_prefix_len("src/a/x.rs", "src/b/a/x.rs"), 1u);
  EXPECT_EQ(shared_path_prefix_len("main.rs", "main.rs/x.rs"), 1u);
  EXPECT_EQ(shared_path_prefix_len("main.rs", "lib/main.rs"), 0u);
}

TEST(RankedCandidateOrder, TieBreaks) {
  const Query q("zz");
  const RankedCandidateOrder plain(q.text, q.tokens, std::nullopt, nullptr);
  // zz matches none of these paths, so later rules decide: b.rs wins by length, B precedes b by
  // byte value, and a path never precedes itself, as a strict ordering demands.
  EXPECT_TRUE(plain("b.rs", "aa.rs"));
  EXPECT_TRUE(plain("a/B.rs", "a/b.rs"));
  EXPECT_FALSE(plain("a/b.rs", "a/b.rs"));

  // The current file's neighbourhood beats a shorter path.
  const RankedCandidateOrder near(q.text, q.tokens, std::string_view("src/a/x.rs"), nullptr);
  EXPECT_TRUE(near("src/a/long_name.rs", "b.rs"));

  // Equal to the query first, then (with a "/") ending with it, before length.
  const Query m("Lib/A.rs");
  const RankedCandidateOrder order(m.text, m.tokens, std::nullopt, nullptr);
  EXPECT_TRUE(order("lib/a.rs", "b/lib/a.rs"));
  const Query lower("lib/a.rs");
  const RankedCandidateOrder by_score(lower.text, lower.tokens, std::nullopt, nullptr);
  EXPECT_TRUE(by_score("x/lib/a.rs", "lib/a.rs.bak"));
}

TEST(RankSignalRegistry, PathMatchThenCoChange) {
  const auto signals = rank_signal_registry();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0]->name(), "path_match");
  EXPECT_EQ(signals[1]->name(), "co_change");
  EXPECT_EQ(signals[0]->weight(), 1.0f);
  EXPECT_EQ(signals[1]->weight(), 1.0f);
}

}  // namespace
}  // namespace tessarin::live_index
