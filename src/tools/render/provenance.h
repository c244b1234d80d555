// The provenance footer of the search, context and change answers, and the
// small pieces several answers share: evidence and tip lines, the heat bar
// and the ranking-diagnostics switch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools::render {

struct Provenance {
  std::string match_type;
  std::string source_authority;
  std::string parse_state;
  std::string completeness;
  std::string scope;
  std::string evidence;
};

// The "Trust:" form when the answer comes whole from a cleanly parsed
// current index, else six labelled lines.
std::string write_provenance_footer(const Provenance& p);

std::string format_evidence_anchors(std::vector<std::string> anchors, std::string_view label);

// "\nTip: a | b" of the non-blank hints, or the empty text.
std::string render_tip_line(const std::vector<std::string>& hints);

// Ten cells, the share of `score` (clamped to [0, 1]) filled.
std::string render_heat_bar(float score);

enum class RankingDiagnosticsMode : std::uint8_t { DefaultOff, DefaultOn, Disabled };
// Reads TESSARIN_DEBUG_RANKING at every call.
RankingDiagnosticsMode debug_ranking_setting();

}  // namespace tessarin::tools::render
