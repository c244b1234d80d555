// The explore answer, section by section.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/render/explore.h"

namespace tessarin::tools::render {
namespace {

using tools::ExploreReport;

const std::string kHead = "\xE2\x94\x80\xE2\x94\x80 Exploring: retry \xE2\x94\x80\xE2\x94\x80";
const std::string kNoMatch =
    "No matches found for this concept. Try rephrasing with different terms, use search_text(query=...) for a literal "
    "or regex match, broaden with include_noise=true to include vendor/generated files, or run health to confirm the "
    "index is populated.";

// The kind is the last argument because nearly every row is a "fn"; the record itself takes it
// before the path.
explore_steps::ExploreRankedSymbol sym(std::string name, std::string path = "src/a.rs", std::string kind = "fn") {
  return {std::move(name), std::move(kind), std::move(path), 0};
}

TEST(ExploreAnswer, HeaderClusterAndNoMatch) {
  ExploreReport r;
  r.label = "retry";
  EXPECT_EQ(format_explore_results(r), kHead + "\n\n" + kNoMatch);
  // Seed terms alone do not bring up the cluster block; it appears below, once there are seed
  // files as well.
  r.seed_terms = {"a"};
  EXPECT_EQ(format_explore_results(r), kHead + "\n\n" + kNoMatch);
  r.import_terms = {"tokio", "serde"};
  r.seed_files = {"src/x.rs"};
  EXPECT_EQ(format_explore_results(r), kHead + "\nEnriched with project imports: tokio, serde\n\nAuto-derived cluster:\n"
                                                "  Seed terms: a\n  Seed files: src/x.rs\n\n" + kNoMatch);
  ExploreReport files;
  files.label = "retry";
  // Related files do not count as a match, so the no-match text still closes the answer. Quotes
  // and backslashes in a path are printed unescaped.
  files.files = {{"a.rs", 1}, {"b \"q\\:.rs", 3}};
  EXPECT_EQ(format_explore_results(files),
            kHead + "\n\nRelated files:\n  a.rs  (1 matches)\n  b \"q\\:.rs  (3 matches)\n" + kNoMatch);
}

TEST(ExploreAnswer, ScoresLabelsAndCommonNames) {
  ExploreReport r;
  r.label = "retry";
  // The two "new" entries, scored 0.5 and 0.9, yield a single line at 0.90. The heading counts the
  // lines printed, 10 for 11 symbols.
  r.symbols = {sym("alpha"), sym("beta"), sym("gamma"), sym("delta"), sym("new"), sym("new"), sym("ab"), sym("huge"),
               sym("neg"), sym("nan")};
  // Scores pair with symbols by position. 0.45 is still a contextual match and 0.44 only a query
  // match; 1.7 and -0.2 are clamped to 1.00 and 0.00. Infinity and NaN are not printed as scores
  // and get the generic reason.
  r.relative_scores = {0.8f, 0.45f, 0.44f, 1.7f, 0.5f, 0.9f, 0.9f, INFINITY, -0.2f, std::nanf("")};
  // Added without a score of its own, this symbol lies past the end of the scores and must be
  // handled like an unscored one.
  r.symbols.push_back(sym("tail"));
  EXPECT_EQ(format_explore_results(r),
            kHead + "\n\nSymbols (10 found):\n"
                    "  fn alpha  src/a.rs  [0.80; reason: strong match]\n"
                    "  fn beta  src/a.rs  [0.45; reason: contextual match]\n"
                    "  fn gamma  src/a.rs  [0.44; reason: query match]\n"
                    "  fn delta  src/a.rs  [1.00; reason: strong match]\n"
                    "  fn new  src/a.rs  [0.90; reason: strong match]\n"
                    "  fn ab  src/a.rs  [0.90; reason: strong match]\n"
                    "  fn huge  src/a.rs  [reason: matched query]\n"
                    "  fn neg  src/a.rs  [0.00; reason: query match]\n"
                    "  fn nan  src/a.rs  [reason: matched query]\n"
                    "  fn tail  src/a.rs  [reason: matched query]\n");
}

TEST(ExploreAnswer, DetailsRelationsAndCodePatterns) {
  ExploreReport r;
  r.label = "retry";
  r.depth = 3;
  for (auto n : {"one", "two", "three", "four", "five"}) r.symbols.push_back(sym(n));
  // Details also pair by position, and only the first line of a signature is shown. With no
  // signature, "two" falls back to kind, name and path, taken from the details: a struct in
  // src/b.rs. An empty signature is not a missing one, so "three" prints as a blank name. "four"
  // and "five" have no details and use the ranked symbol.
  r.enriched = {{"one", "fn", "src/a.rs", "load(path)\r\nreturns Config", {"src/b.rs", "src/c.rs"}},
                {"two", "struct", "src/b.rs", std::nullopt, {}},
                {"three", "fn", "src/c.rs", "", {}}};
  r.implementations = {{"Retry", {"Backoff impl Retry (src/r.rs:3)"}}};
  r.code_lines = {{"a.rs", "// comment", 1}, {"a.rs", "", 2}, {"a.rs", "# TODO: fix", 3}, {"a.rs", "let x = 1;", 4},
                  {"b.rs", "retry()", 9}};
  EXPECT_EQ(format_explore_results(r),
            kHead + "\n\nSymbols (5 found):\n"
                    "  load(path)  [fn, src/a.rs]  [reason: matched query]\n"
                    "    <- used by: src/b.rs, src/c.rs\n"
                    "  struct two  src/b.rs  [reason: matched query]\n"
                    "    [fn, src/c.rs]  [reason: matched query]\n"
                    "  fn four  src/a.rs  [reason: matched query]\n"
                    "  fn five  src/a.rs  [reason: matched query]\n\n"
                    "Implementations:\n  Retry:\n    -> Backoff impl Retry (src/r.rs:3)\n\n"
                    "Code patterns (3 found):\n  a.rs\n    > 3: # TODO: fix\n    > 4: let x = 1;\n  b.rs\n    > 9: retry()\n");
  // At depth 3 an empty result is stated outright, so the reader can tell that relations were
  // looked for.
  r.implementations.clear();
  std::string out = format_explore_results(r);
  EXPECT_NE(out.find("\n\nNo implementations or type dependencies found for top symbols.\n\nCode patterns"),
            std::string::npos);
  EXPECT_EQ(out.find("Type dependencies:"), std::string::npos);
  // Below depth 2 the details are not used.
  r.depth = 1;
  out = format_explore_results(r);
  EXPECT_NE(out.find("Symbols (5 found):\n  fn one  src/a.rs  [reason: matched query]\n"), std::string::npos);
  EXPECT_EQ(out.find("No implementations"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools::render
