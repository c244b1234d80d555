// What one explore call collected, as its answer renderer reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/explore/records.h"

namespace tessarin::tools {

struct ExploreEnrichedSymbol {
  std::string name;
  std::string kind_label;
  std::string path;
  std::optional<std::string> signature;
  std::vector<std::string> used_by;  // at most 3 paths
};

struct ExploreDetail {
  std::string name;
  std::vector<std::string> lines;
};

struct ExploreReport {
  std::string label;
  std::vector<explore_steps::ExploreRankedSymbol> symbols;
  std::vector<explore_steps::ExploreCodeLine> code_lines;
  std::vector<explore_steps::ExploreFileCount> files;
  std::vector<ExploreEnrichedSymbol> enriched;  // empty at depth 1
  std::vector<ExploreDetail> implementations;   // empty below depth 3
  std::vector<ExploreDetail> type_dependencies;
  std::vector<std::string> seed_terms;
  std::vector<std::string> promoted_signals;
  std::vector<std::string> seed_files;
  std::vector<std::string> import_terms;
  std::vector<float> relative_scores;  // may be shorter than symbols
  std::uint32_t depth = 1;
  // Text matches found while a limit of 0 showed none of them.
  std::uint64_t unshown_matches = 0;
};

}  // namespace tessarin::tools
