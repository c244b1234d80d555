// Which files a text search reads: the compiled glob filters of one search
// and the chain that sorts every file into candidate, noise-filtered (not
// searched, but its matches are counted) or excluded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "live_index/search/glob.h"
#include "live_index/search/records.h"
#include "live_index/store.h"

namespace tessarin::live_index::search {

// No matcher for an absent or empty pattern; InvalidGlob naming `option`.
std::variant<std::optional<Glob>, TextSearchError> compile_glob(std::string_view option,
                                                                const std::optional<std::string>& pattern);

struct GlobFilters {
  std::optional<Glob> glob;
  std::optional<Glob> exclude;
};

// "glob" first, then "exclude_glob"; the first error wins.
std::variant<GlobFilters, TextSearchError> build_glob_filters(const TextSearchOptions& options);

enum class CandidateClass : std::uint8_t { Candidate, NoiseFiltered, Excluded };

CandidateClass classify_search_candidate(const GlobFilters& filters, const TextSearchOptions& options,
                                         std::string_view path, const IndexedFile& file);

}  // namespace tessarin::live_index::search
