// The auto-derived cluster of a query that names no concept: the files that
// matched two or more of its terms, and the symbols declared there whose
// names align with the terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"
#include "tools/explore/hits.h"

namespace tessarin::tools::explore_steps {

struct AutoDerivedCluster {
  std::vector<std::string> seed_terms;
  std::vector<std::string> promoted_signals;  // at most 4, best first
  std::vector<std::string> seed_files;        // at most 3, best first
  bool operator==(const AutoDerivedCluster&) const = default;
};

// Lower-case (ASCII) words of an identifier: split at every character that
// is no letter or digit and before a capital that follows a lower-case
// letter or a digit.
std::vector<std::string> split_identifier_tokens(std::string_view name);

// Equal ignoring ASCII case, or the same first 5 or more characters.
bool term_matches_token(std::string_view term, std::string_view token);

std::optional<AutoDerivedCluster> collect_explore_candidates(const live_index::LiveIndex& index,
                                                             const std::vector<std::string>& terms,
                                                             const ExploreFileHitMap& file_hits, std::uint32_t limit);

}  // namespace tessarin::tools::explore_steps
