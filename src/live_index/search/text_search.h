// The text search engine: literal, multi-term, whole-word and regex search
// over one held LiveIndex version, grouped by file, ordered, paged and
// counted. Reads only the index, keeps nothing between calls.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "live_index/search/records.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::search {

using TextSearchOutcome = std::variant<TextSearchResult, TextSearchError>;

TextSearchOutcome run_text_search(const LiveIndex& index, const std::optional<std::string>& query,
                                  const std::optional<std::vector<std::string>>& terms, bool regex,
                                  const TextSearchOptions& options);

// Knobs for tests and benchmarks; answers never depend on them.
struct TextSearchTuning {
  bool regex_prefilter = true;  // trigram query and required literal of a regex
  bool parallel = true;         // scan on the search pool
};
TextSearchOutcome run_text_search(const LiveIndex& index, const std::optional<std::string>& query,
                                  const std::optional<std::vector<std::string>>& terms, bool regex,
                                  const TextSearchOptions& options, const TextSearchTuning& tuning);

}  // namespace tessarin::live_index::search
