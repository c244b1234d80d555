// Which symbol names explore lists and which code lines it keeps.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/explore/identifiers.h"

namespace tessarin::tools::explore_steps {
namespace {

// Fixes which symbol names are worth listing and which matched lines are worth showing. A generic
// name such as "new" or "id", whatever its letter case, needs both the flag and a number of at
// least 0.8; a longer name such as "newer" passes without either. One-letter and empty names fail,
// and so does NaN, since it compares false with any bound.
TEST(ExploreFilters, DistinctiveIdentifiers) {
  EXPECT_FALSE(is_distinctive_identifier("new", false, 0.0f));
  EXPECT_FALSE(is_distinctive_identifier("new", true, 0.79f));
  EXPECT_TRUE(is_distinctive_identifier("new", true, 0.8f));
  EXPECT_FALSE(is_distinctive_identifier("New", true, 0.5f));
  EXPECT_TRUE(is_distinctive_identifier("newer", false, 0.0f));
  EXPECT_FALSE(is_distinctive_identifier("id", true, 0.5f));
  EXPECT_TRUE(is_distinctive_identifier("id", true, 0.9f));
  EXPECT_FALSE(is_distinctive_identifier("x", false, 1.0f));
  EXPECT_FALSE(is_distinctive_identifier("ok", true, std::nanf("")));
  EXPECT_FALSE(is_distinctive_identifier("", true, 0.0f));
  EXPECT_TRUE(is_distinctive_identifier("INTO_ITER", true, 0.8f));
}

TEST(ExploreFilters, MeaningfulLines) {
  std::vector<std::string> skipped{"", "   ", "// compute", "/// docs", "/** x */", "* item", "*/", "# comment",
                                   "-- sql comment", "#", "// TODO: fix"};
  std::vector<std::string> kept{"# TODO: fix", "# FIXME later", "# HACK", "}", "*", "#!/bin/sh", "  let x = 1;  "};
  std::vector<ExploreCodeLine> lines;
  for (const auto& s : skipped) lines.push_back({"a", s, 1});
  for (const auto& s : kept) lines.push_back({"a", s, 2});
  std::size_t cursor = 0;
  std::vector<std::string> got;
  while (const auto* l = next_meaningful_line(lines, cursor)) got.push_back(l->text);
  // Kept lines come back untrimmed and in order, with the cursor resuming after each.
  EXPECT_EQ(got, kept);
  EXPECT_EQ(cursor, lines.size());
  EXPECT_EQ(next_meaningful_line(lines, cursor), nullptr);
  std::vector<ExploreCodeLine> none{{"a", "//", 1}};
  cursor = 0;
  EXPECT_EQ(next_meaningful_line(none, cursor), nullptr);
}

}  // namespace
}  // namespace tessarin::tools::explore_steps
