// Path queries over one index version: ranked file candidates (names,
// partial paths, words, globs), path-hint resolution, and the order of the
// fused file scores.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_index/ranking/frecency.h"
#include "live_index/ranking/rank_signals.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

// The order is fixed: the fusion weights and the explanation index by it.
enum class PathTier : std::uint8_t { CoChange = 0, StrongPath = 1, Basename = 2, LoosePath = 3 };
std::string_view path_tier_word(PathTier tier);

struct RankedFile {
  std::string path;
  std::optional<float> normalized_coupling;  // co-change partners only
  std::optional<std::uint32_t> shared_commits;
  PathTier tier = PathTier::StrongPath;
  bool operator==(const RankedFile&) const = default;
};

struct EmptyQuery {};
struct NoMatch {
  std::string query;
};
struct Ranked {
  std::string query;
  std::vector<RankedFile> files;
  std::size_t total = 0;
  std::size_t omitted = 0;
};
using PathSearchOutcome = std::variant<EmptyQuery, NoMatch, Ranked>;

inline constexpr std::uint32_t kMaxPathResults = 50;

// `co_change` may be null. `limit` is clamped to 1..50.
PathSearchOutcome rank_file_candidates(const LiveIndex& index, std::string_view query, std::uint32_t limit,
                                       std::optional<std::string_view> current_file, const CoChangeAnchor* co_change,
                                       bool include_vendor, bool include_personal_tooling);

// Paths whose file name equals `name` ignoring ASCII case, in the map's order.
std::vector<std::string_view> lookup_paths_by_name(const LiveIndex& index, std::string_view name);

struct EmptyHint {};
struct Resolved {
  std::string path;
};
struct NotFound {
  std::string hint;
};
struct Ambiguous {
  std::string hint;
  std::vector<std::string> candidates;  // at most 10
  std::size_t omitted = 0;
};
using PathResolution = std::variant<EmptyHint, Resolved, NotFound, Ambiguous>;

inline constexpr std::size_t kMaxHintCandidates = 10;

PathResolution resolve_path_hint(const LiveIndex& index, std::string_view hint, bool include_vendor,
                                 bool include_personal_tooling);

// Paths ending with the hint first, then shorter, then byte order; adjacent
// repeats dropped.
void sort_resolve_candidates(std::vector<std::string>& candidates, std::string_view lowered_hint);

// Fusion for the "frecency" order: each entry's tier weight, co-change
// signal and frecency relative to the strongest history among the entries.
struct FusedScore {
  double tier_weight = 0.0;
  double signal_value = 0.0;
  double normalized_frecency = 0.0;
  double combined_score = 0.0;
};
inline constexpr std::array<double, 4> kTierWeights = {0.0, 1.0, 0.6, 0.3};

// One per entry, in entry order.
std::vector<FusedScore> rank_files_by_signals(std::span<const RankedFile> entries, const FrecencyScoreMap& scores);
// Higher combined score first; equal or unordered (NaN) scores by path bytes.
// `fused[i]` belongs to the entry at position i.
std::vector<RankedFile> sort_ranked_files(std::vector<RankedFile> entries, std::span<const FusedScore> fused);

}  // namespace tessarin::live_index
