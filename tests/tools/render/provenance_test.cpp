// Provenance footer forms, evidence and tip lines, path normalisation, the
// heat bar and the ranking-diagnostics switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tools/render/provenance.h"

namespace tessarin::tools::render {
namespace {

// The compact form folds match type, authority, parse state and completeness into one Trust line.
// The rows fit three conditions that must hold together: authority exactly "current index", parse
// state exactly "parsed", and completeness starting with lowercase "full". When one fails, the
// footer spells out its four trust fields on separate labelled lines.
TEST(ProvenanceFooter, CompactOnlyForWholeCleanCurrentIndexAnswers) {
  Provenance p{"exact", "current index", "parsed", "full for current scope", "path `a`", "line anchors `a:1`"};
  EXPECT_EQ(write_provenance_footer(p),
            "Trust: exact | current index | parsed | full for current scope\nScope: path `a`\nEvidence: line anchors `a:1`");
  struct Row {
    std::string authority, parse, completeness;
    bool compact;
  };
  // Completeness is tested as a prefix, so "fully" and "full; 2 noise-filtered..." stay compact
  // while "Full" does not. Authority is compared whole and untrimmed, which is why the trailing
  // space in "current index " forces the long form.
  for (const Row& r : std::vector<Row>{{"current index", "partial", "full", false},
                                       {"disk-refreshed", "parsed", "full", false},
                                       {"current index", "parsed", "budget-limited", false},
                                       {"current index", "parsed", "fully", true},
                                       {"current index", "parsed", "full; 2 noise-filtered match(es) suppressed", true},
                                       {"current index", "parsed", "Full", false},
                                       {"current index ", "parsed", "full", false}}) {
    Provenance q{"m", r.authority, r.parse, r.completeness, "s", "e"};
    std::string out = write_provenance_footer(q);
    if (r.compact) {
      EXPECT_EQ(out, "Trust: m | " + r.authority + " | " + r.parse + " | " + r.completeness + "\nScope: s\nEvidence: e");
    } else {
      EXPECT_EQ(out, "Match type: m\nSource authority: " + r.authority + "\nParse state: " + r.parse +
                         "\nCompleteness: " + r.completeness + "\nScope: s\nEvidence: e");
    }
  }
}

TEST(ProvenanceFooter, EvidenceAndTipLines) {
  EXPECT_EQ(format_evidence_anchors({}, "line anchors"), "no line anchors available");
  EXPECT_EQ(format_evidence_anchors({"src/a.rs:3"}, "line anchors"), "line anchors `src/a.rs:3`");
  EXPECT_EQ(format_evidence_anchors({"src/a.rs:10", "src/b.rs:22"}, "line anchors"),
            "line anchors `src/a.rs:10`, `src/b.rs:22`");
  // Blank tips are dropped but kept ones are not trimmed: " b " after the " | " separator gives
  // two spaces before the b. The leading newline belongs to the result, so when no tip is left the
  // line vanishes entirely.
  EXPECT_EQ(render_tip_line({"", "   ", "Use get_symbol"}), "\nTip: Use get_symbol");
  EXPECT_EQ(render_tip_line({"a", " b "}), "\nTip: a |  b ");
  EXPECT_EQ(render_tip_line({}), "");
  EXPECT_EQ(render_tip_line({" ", "\t\n"}), "");
}

TEST(ProvenanceFooter, HeatBarCells) {
  const std::string full = "\xE2\x96\x88", empty = "\xE2\x96\x91";
  auto bar = [&](int filled) {
    std::string s;
    for (int i = 0; i < 10; ++i) s += i < filled ? full : empty;
    return s;
  };
  EXPECT_EQ(render_heat_bar(0.0f), bar(0));
  EXPECT_EQ(render_heat_bar(1.5f), bar(10));
  EXPECT_EQ(render_heat_bar(-2.0f), bar(0));
  // Cells are the value times ten, with halves rounded up: 0.25 gives 2.5 and so 3 cells, where
  // rounding halves to even would give 2. 0.24 gives 2.4 and so 2.
  EXPECT_EQ(render_heat_bar(0.55f), bar(6));
  EXPECT_EQ(render_heat_bar(0.25f), bar(3));
  EXPECT_EQ(render_heat_bar(0.24f), bar(2));
  // NaN fails every ordered comparison, so clamping to 0..1 does not settle it by itself; the
  // expected result is an empty bar. Infinity clamps to a full one.
  EXPECT_EQ(render_heat_bar(std::nanf("")), bar(0));
  EXPECT_EQ(render_heat_bar(INFINITY), bar(10));
}

TEST(ProvenanceFooter, RankingSwitchReadsTheEnvironmentEachCall) {
  struct Row {
    const char* value;
    RankingDiagnosticsMode mode;
  };
  // Values are trimmed and compared without regard to case, and a blank value counts as unset.
  // Other text that is not recognised, even "enabled", gives Disabled rather than the default.
  // Reusing the first call's answer would fail at the third row.
  for (const Row& r : std::vector<Row>{{" Default-On ", RankingDiagnosticsMode::DefaultOn},
                                       {"TRUE", RankingDiagnosticsMode::DefaultOn},
                                       {"", RankingDiagnosticsMode::DefaultOff},
                                       {"   ", RankingDiagnosticsMode::DefaultOff},
                                       {"0", RankingDiagnosticsMode::Disabled},
                                       {"2", RankingDiagnosticsMode::Disabled},
                                       {"enabled", RankingDiagnosticsMode::Disabled},
                                       {"\xFF", RankingDiagnosticsMode::Disabled}}) {
    setenv("TESSARIN_DEBUG_RANKING", r.value, 1);
    EXPECT_EQ(debug_ranking_setting(), r.mode) << r.value;
  }
  // The variable belongs to the whole process, so it is removed before later tests can inherit the
  // last row's value.
  unsetenv("TESSARIN_DEBUG_RANKING");
  EXPECT_EQ(debug_ranking_setting(), RankingDiagnosticsMode::DefaultOff);
}

}  // namespace
}  // namespace tessarin::tools::render
