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
#include "live_index/version/store.h"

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

// The class and language filters of every search (0 and kAnyLanguage pass all).
bool passes_class_and_language(std::uint8_t tier_filter, std::uint8_t language, const IndexedFile& file);

struct NoiseIncludes {
  bool generated = false;
  bool tests = false;
  bool vendor = false;
  bool personal_tooling = false;
};
// True when the generated, test or vendor tag or a tooling path keeps the
// file out unless included.
bool is_noise_filtered(const NoiseIncludes& include, std::string_view path, const IndexedFile& file);

enum class CandidateClass : std::uint8_t { Candidate, NoiseFiltered, Excluded };

CandidateClass classify_search_candidate(const GlobFilters& filters, const TextSearchOptions& options,
                                         std::string_view path, const IndexedFile& file);

}  // namespace tessarin::live_index::search
