/*
 * Pins the text and layout of two small enums by formatting their values and comparing them with
 * tables of expected labels. Capabilities go through fmt, with and without a width, and through a
 * stream. States go through fmt inside a longer sentence and through a stream, so both output
 * paths have to agree on one label.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "common/capability.h"

using namespace tessarin;

TEST(Capability, LabelsPrintAloneThroughFmtAndStreams) {
  const std::pair<RankingCapability, const char*> caps[] = {
      {RankingCapability::FrecencyRanking, "frecency ranking"},
      {RankingCapability::CoChangeRanking, "co-change ranking"},
      {RankingCapability::WorktreeRouting, "worktree routing"},
      {RankingCapability::RankingDiagnostics, "ranking diagnostics"},
  };
  for (auto [c, label] : caps) {
    EXPECT_EQ(fmt::format("{}", c), label);
    EXPECT_EQ(fmt::format("{:>30}", c), label);  // the label alone, no fill
    std::ostringstream out;
    out << c;
    EXPECT_EQ(out.str(), label);
  }
  const std::pair<CapabilityState, const char*> states[] = {
      {CapabilityState::Applied, "applied"},
      {CapabilityState::Ready, "ready"},
      {CapabilityState::Preparing, "preparing"},
      {CapabilityState::Unavailable, "unavailable"},
      {CapabilityState::DisabledByPolicy, "disabled by policy"},
      {CapabilityState::FallbackUsed, "fallback used"},
      {CapabilityState::Stale, "stale"},
  };
  for (auto [s, label] : states) {
    EXPECT_EQ(fmt::format("Capability: {} {}", RankingCapability::CoChangeRanking, s),
              std::string("Capability: co-change ranking ") + label);
    std::ostringstream out;
    out << s;
    EXPECT_EQ(out.str(), label);
  }
  // Both enums must stay one byte wide. Stale is seventh in the table above, and counting from
  // zero gives it the value 6, so renumbering the states fails here.
  static_assert(sizeof(RankingCapability) == 1 && sizeof(CapabilityState) == 1);
  EXPECT_EQ(static_cast<int>(CapabilityState::Stale), 6);
}
