// The small texts and normalisers the search tools share: the completeness
// and scope parts of their provenance blocks, the caller's path prefix and
// globs made into what the engines take, and the whole-word test of the
// untracked-file hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live_index/search/records.h"
#include "parsing/model.h"

namespace tessarin::tools::search_tools {

// "full for current scope" or "truncated by result cap ({n} more omitted)",
// then "; {n} noise-filtered match(es) suppressed" (100+ above 100).
std::string render_search_completeness(std::uint64_t omitted, std::uint64_t suppressed);

struct ScopeFilters {
  live_index::search::PathScope scope;
  std::optional<parsing::LanguageId> language;
  bool include_generated = false;
  bool include_tests = false;
  bool include_vendor = false;
  bool include_personal_tooling = false;
  bool ranked = false;
  std::optional<std::string> glob;
  std::optional<std::string> exclude_glob;
};

// "repo-wide; tests filtered; generated filtered; ..." in a fixed order.
std::string render_scope_filters(const ScopeFilters& filters);

// Trimmed, "\" → "/", leading "./" then "/" and trailing "/" removed:
// Directory of the rest, or Any when nothing is left.
live_index::search::PathScope normalize_path_prefix(const std::optional<std::string>& prefix);

// Trimmed, "\" → "/", leading "./" then "/" removed (trailing "/" kept); a
// bare file name (none of "*", "/", "?", "[") becomes "**/{name}". None for
// an absent or blank glob.
std::optional<std::string> normalize_glob_pattern(const std::optional<std::string>& glob);

// True when some occurrence of `needle` has no word character ("_",
// Unicode alphabetic or numeric) directly before or after it.
bool contains_whole_word(std::string_view text, std::string_view needle);

}  // namespace tessarin::tools::search_tools
