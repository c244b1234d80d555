// Structural search: a code pattern with meta-variables matched against the
// syntax trees of the indexed source files, in path order, with the text
// search's records, filters and context windows.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "live_index/search/records.h"
#include "live_index/search/text_search.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::search {

// Uses scope, glob, exclude_glob, tier_filter, language, the include flags,
// limit, max_per_file and context of the options. Errors: InvalidGlob, and
// StructuralPatternError or StructuralNoGrammar when no file could be
// searched with a compiled pattern, StructuralTooExpensive when the default
// limits stopped the matching.
TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options);

// Knobs for tests and benchmarks; answers never depend on them.
struct StructuralSearchTuning {
  bool leaf_prefilter = true;  // parse only files holding every leaf text of the pattern
  bool parallel = true;        // parse and match on the search pool
};
TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options, const StructuralSearchTuning& tuning);

// What bounds one search's matching: a costly pattern (a repeated run over a
// long list) ends the search with StructuralTooExpensive.
struct StructuralSearchLimits {
  // Matching time allowed in any one file (parsing not counted).
  std::chrono::steady_clock::duration per_file = std::chrono::seconds(2);
  // Polled while matching; true ends the search the same way.
  std::function<bool()> cancelled;
};
TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options, const StructuralSearchTuning& tuning,
                                        const StructuralSearchLimits& limits);

// A capture as the match line shows it: over 40 bytes, its first 37 (cut
// back to a character boundary) and "...".
std::string shorten_capture(std::string_view text);

}  // namespace tessarin::live_index::search
