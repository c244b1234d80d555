/*
 * Turns facts about an answer into short text pieces that other renderers append, and reads the
 * ranking-diagnostics switch. The text helpers keep no state and work from their arguments alone;
 * the switch depends on the process environment.
 */
#include "tools/render/provenance.h"

#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {

std::string write_provenance_footer(const Provenance& p) {
  // Completeness is tested by prefix, so wording after "full" still allows the compact form; the
  // other two must match exactly.
  bool compact = p.source_authority == "current index" && p.parse_state == "parsed" && starts_with(p.completeness, "full");
  std::string out;
  if (compact) {
    out = "Trust: " + p.match_type + " | " + p.source_authority + " | " + p.parse_state + " | " + p.completeness;
  } else {
    out = "Match type: " + p.match_type + "\nSource authority: " + p.source_authority + "\nParse state: " +
          p.parse_state + "\nCompleteness: " + p.completeness;
  }
  out += "\nScope: " + p.scope + "\nEvidence: " + p.evidence;
  return out;
}

std::string format_evidence_anchors(std::vector<std::string> anchors, std::string_view label) {
  std::string out;
  if (anchors.empty()) {
    out = "no ";
    out += label;
    out += " available";
    return out;
  }
  out = label;
  out += ' ';
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += anchors[i];
    out += '`';
  }
  return out;
}

std::string render_tip_line(const std::vector<std::string>& hints) {
  std::string joined;
  bool any = false;
  for (const auto& h : hints) {
    // Blank hints are skipped before the separator is added, so none is left dangling; kept hints
    // are joined untrimmed.
    if (text::trim(h).empty()) continue;
    if (any) joined += " | ";
    joined += h;
    any = true;
  }
  if (!any) return {};
  return "\nTip: " + joined;
}

std::string render_heat_bar(float score) {
  // NaN must be replaced before the cast below, since converting it to int is undefined.
  if (std::isnan(score) || score < 0.0f) score = 0.0f;
  if (score > 1.0f) score = 1.0f;
  // Halves round up: 0.25 fills 3 of the 10 cells.
  auto filled = static_cast<int>(std::round(score * 10.0f));
  std::string out;
  for (int i = 0; i < 10; ++i) out += i < filled ? "\xE2\x96\x88" : "\xE2\x96\x91";
  return out;
}

RankingDiagnosticsMode debug_ranking_setting() {
  const char* raw = std::getenv("TESSARIN_DEBUG_RANKING");
  if (raw == nullptr) return RankingDiagnosticsMode::DefaultOff;
  std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return RankingDiagnosticsMode::Disabled;
  std::string v = ascii_lowered(text::trim(value));
  // A blank value counts as unset, whereas "0" or an unknown word gives Disabled, a state distinct
  // from DefaultOff.
  if (v.empty()) return RankingDiagnosticsMode::DefaultOff;
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "default-on") return RankingDiagnosticsMode::DefaultOn;
  return RankingDiagnosticsMode::Disabled;
}

}  // namespace tessarin::tools::render
