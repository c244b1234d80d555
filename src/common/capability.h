// The optional capabilities an answer can report, and the states they were
// in, under the words every answer uses for them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace tessarin {

// Gives each enum value a text label and lets values go straight into streams and fmt format
// strings. The fmt formatters add no wording of their own: they fetch the text from the label
// functions, so a changed label shows in fmt output without touching them.
enum class RankingCapability : std::uint8_t {
  FrecencyRanking = 0,
  CoChangeRanking = 1,
  WorktreeRouting = 2,
  RankingDiagnostics = 3,
};

enum class CapabilityState : std::uint8_t {
  Applied = 0,
  Ready = 1,
  Preparing = 2,
  Unavailable = 3,
  DisabledByPolicy = 4,
  FallbackUsed = 5,
  Stale = 6,
};

std::string_view capability_label(RankingCapability capability);
std::string_view capability_state_label(CapabilityState state);

std::ostream& operator<<(std::ostream& out, RankingCapability capability);
std::ostream& operator<<(std::ostream& out, CapabilityState state);

}  // namespace tessarin

// Inheriting the string_view formatter supplies parse(), so only format() has to be written here.
template <>
struct fmt::formatter<tessarin::RankingCapability> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tessarin::RankingCapability c, Ctx& ctx) const {
    // The label goes directly to the context's output iterator, with no temporary string in
    // between.
    return fmt::format_to(ctx.out(), "{}", tessarin::capability_label(c));
  }
};

template <>
struct fmt::formatter<tessarin::CapabilityState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tessarin::CapabilityState s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tessarin::capability_state_label(s));
  }
};
