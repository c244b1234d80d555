// The ranking of explore's symbol hits, the hiding of noisy results and the
// tally of the files that hold what is listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "live_index/version/store.h"
#include "tools/explore/hits.h"
#include "tools/explore/records.h"

namespace tessarin::tools::explore_steps {

struct RankedSymbols {
  std::vector<ExploreRankedSymbol> symbols;  // best first; `score` is the raw score
  std::vector<float> relative_scores;        // one per symbol, in (0, 1]
};

std::uint64_t kind_weight(std::string_view kind_label);
// 8 × n² from two matched terms on; below that by the number of query words.
std::uint64_t coverage(std::uint64_t matched, std::uint64_t words, bool concept_matched);

RankedSymbols rank_symbol_hits(ExploreSymbolHitMap hits, const live_index::LiveIndex& index, bool concept_matched,
                               const std::vector<std::string>& terms, std::uint32_t limit);

// Removes the listed symbols (with their scores) and code lines on noisy
// paths; the number removed.
std::uint64_t hide_noise_results(RankedSymbols& listed, std::vector<ExploreCodeLine>& code_lines,
                                 const ExploreNoiseFlags& flags, const live_index::LiveIndex& index);

std::vector<ExploreFileCount> tally_result_files(const std::vector<ExploreRankedSymbol>& symbols,
                                                 const std::vector<ExploreCodeLine>& code_lines, std::uint32_t limit);

}  // namespace tessarin::tools::explore_steps
