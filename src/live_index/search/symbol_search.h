// Symbol search: the symbols whose names contain a query, ranked exact,
// prefix, substring, over one held LiveIndex version with the text search's
// file filters. Reads only the index, keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/search/records.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::search {

struct SymbolSearchOptions {
  PathScope scope;
  std::uint64_t limit = 50;
  bool include_generated = false;
  bool include_tests = false;
  bool include_vendor = false;
  bool include_personal_tooling = false;
  // 0 any file; 1, 2, 3: only files of class 0, 1, 2.
  std::uint8_t tier_filter = 1;
  std::uint8_t language = kAnyLanguage;  // a LanguageId code, or kAnyLanguage
  // Also count, in `noise`, the matches that only the vendor and personal
  // tooling filters keep out.
  bool count_noise = false;
};

enum class SymbolMatchClass : std::uint8_t { Exact = 0, Prefix = 1, Substring = 2 };

struct SymbolSearchHit {
  std::string name;  // as indexed
  std::string path;
  std::string kind;  // the kind's display word
  std::uint32_t line = 0;  // 1-based first line
  SymbolMatchClass match_class = SymbolMatchClass::Exact;
  bool operator==(const SymbolSearchHit&) const = default;
};

struct SymbolSearchResult {
  std::vector<SymbolSearchHit> hits;  // at most `limit`
  std::uint64_t file_count = 0;       // distinct paths among the hits
  std::uint64_t hidden = 0;           // matching symbols beyond `limit`
  std::uint64_t noise = 0;            // with `count_noise`
};

// `query` is already trimmed and may be empty (every name contains it).
// `kind`: absent or "all" (any case) filters nothing; a display word (any
// case) or "method", "function", "module", "variable", "constant" pass their
// kinds; anything else, "" included, passes none.
SymbolSearchResult run_symbol_search(const LiveIndex& index, std::string_view query,
                                     const std::optional<std::string>& kind, const SymbolSearchOptions& options);

// Knob for tests and benchmarks; answers never depend on it.
struct SymbolSearchTuning {
  bool parallel = true;  // scan files on the search pool
  // Queries of three bytes or more visit only the names holding the query's
  // rarest trigram; false scans every file's names.
  bool by_name_grams = true;
};
SymbolSearchResult run_symbol_search(const LiveIndex& index, std::string_view query,
                                     const std::optional<std::string>& kind, const SymbolSearchOptions& options,
                                     const SymbolSearchTuning& tuning);

}  // namespace tessarin::live_index::search
