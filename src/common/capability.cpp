/*
 * Turns the two capability enums into fixed lower-case phrases. The stream operators go through
 * the label functions, so a streamed value and its label cannot differ. The views point at string
 * literals and stay valid for the whole run.
 */
#include "common/capability.h"

namespace tessarin {

std::string_view capability_label(RankingCapability capability) {
  switch (capability) {
    case RankingCapability::FrecencyRanking: return "frecency ranking";
    case RankingCapability::CoChangeRanking: return "co-change ranking";
    case RankingCapability::WorktreeRouting: return "worktree routing";
    case RankingCapability::RankingDiagnostics: return "ranking diagnostics";
  }
  // Reached only by a value outside the cases above. The switch has no default, so compilers can
  // warn about an enumerator left out.
  return "";
}

std::string_view capability_state_label(CapabilityState state) {
  switch (state) {
    case CapabilityState::Applied: return "applied";
    case CapabilityState::Ready: return "ready";
    case CapabilityState::Preparing: return "preparing";
    case CapabilityState::Unavailable: return "unavailable";
    case CapabilityState::DisabledByPolicy: return "disabled by policy";
    case CapabilityState::FallbackUsed: return "fallback used";
    case CapabilityState::Stale: return "stale";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, RankingCapability capability) {
  return out << capability_label(capability);
}

std::ostream& operator<<(std::ostream& out, CapabilityState state) { return out << capability_state_label(state); }

}  // namespace tessarin
