// The text search engine: literal, multi-term, whole-word and regex search
// over one held LiveIndex version, grouped by file, ordered, paged and
// counted. Reads only the index, keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool parallel = true;         // scan on the search pool, unless the scan is small
};

// A scan of at most this many files, holding at most this many bytes, runs
// on the calling thread whatever the tuning: handed to the pool, it waits
// for pool threads to get a core, and beside busy threads (the check of a
// restored index, just after the index reads as ready) each such wait can
// last a time slice, many times the scan. The folded containment test that
// turns most candidates away reads 1.5 to 10 GB/s, by how common the
// term's rarest byte is in source text (a 2-MiB bound made a common term's
// hits on a large tree a millisecond slower than the pool); a regex, or the
// noise count's line matching, reads slower still and gets the smaller bound.
inline constexpr std::size_t kCallerScanFiles = 256;
inline constexpr std::uint64_t kCallerScanBytes = std::uint64_t{512} << 10;
inline constexpr std::uint64_t kCallerRegexScanBytes = std::uint64_t{256} << 10;
TextSearchOutcome run_text_search(const LiveIndex& index, const std::optional<std::string>& query,
                                  const std::optional<std::vector<std::string>>& terms, bool regex,
                                  const TextSearchOptions& options, const TextSearchTuning& tuning);

}  // namespace tessarin::live_index::search
