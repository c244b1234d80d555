/*
 * Decides which indexed files a search may look at and words the errors a search request can end
 * in. Glob patterns are compiled once into filters, and each file is then classified against the
 * scope, the globs, the class and language, and last the noise rules. The option presets here fill
 * in the limits and noise switches for particular callers.
 */
#include "live_index/search/filters.h"

#include <fmt/format.h>

#include "live_index/ranking/noise.h"

namespace tessarin::live_index::search {

// A directory scope holds the directory path itself and whatever lies below it. With "src/" the
// trailing slash is dropped, so "src" and "src/a.cpp" match but "srcs/a.cpp" does not.
bool path_in_scope(const PathScope& scope, std::string_view path) {
  switch (scope.kind) {
    case PathScope::Kind::Any:
      return true;
    case PathScope::Kind::Exact:
      return path == scope.path;
    case PathScope::Kind::Directory: {
      std::string_view prefix = scope.path;
      while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
      // The size comparison comes first so that path[prefix.size()] stays inside the path, and the
      // slash test keeps the match on a whole folder name.
      return path == prefix ||
             (prefix.size() < path.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
    }
  }
  return false;
}

TextSearchOptions find_references_options() {
  TextSearchOptions o;
  o.limit = 50;
  o.max_per_file = 5;
  o.include_vendor = true;
  o.include_personal_tooling = true;
  return o;
}

TextSearchOptions explore_options(std::optional<std::string> path_prefix, std::uint64_t limit,
                                  std::uint8_t language) {
  TextSearchOptions o;
  // An empty prefix keeps the default scope. As a directory scope it would match only an empty
  // path or one starting with '/'.
  if (path_prefix && !path_prefix->empty()) o.scope = PathScope::directory(std::move(*path_prefix));
  // Only the total is capped: a caller's limit of 80 gives a limit of 50 and a max_per_file of 80,
  // so the per-file bound never falls below the total.
  o.limit = std::min<std::uint64_t>(limit, 50);
  o.max_per_file = limit;
  o.include_vendor = true;
  o.include_personal_tooling = true;
  o.language = language;
  return o;
}

// Each kind reads only the fields its message names, so whoever builds the error must fill those:
// InvalidGlob, for example, needs option, pattern and message.
std::string TextSearchError::text() const {
  switch (kind) {
    case Kind::EmptyRegexQuery:
      return "Regex search requires a non-empty query.";
    case Kind::EmptyQuery:
      return "Search requires a non-empty query or terms.";
    case Kind::InvalidRegex:
      return fmt::format("Invalid regex '{}': {}", pattern, message);
    case Kind::InvalidGlob:
      return fmt::format("Invalid glob for `{}` ('{}'): {}", option, pattern, message);
    case Kind::WholeWordWithRegex:
      return "whole_word is not supported when `regex=true`.";
    case Kind::StructuralPatternError:
      // Doubled braces are fmt's escape and print as single ones.
      return fmt::format(
          "Error: structural pattern failed to parse.\nPattern: {}\nParse error: {}\nHint: {} patterns use $VAR for "
          "single-node metavariables and $$$ for multi-node wildcards (e.g., `fn $NAME($$$) {{ $$$ }}`). Narrow "
          "`language` to target a specific grammar if needed.",
          pattern, message, kStructuralMatcherName);
    case Kind::StructuralNoGrammar:
      return fmt::format(
          "Error: structural search has no supported grammar for any indexed file.\nPattern: {}\nSample: {}\nHint: "
          "{} only supports programming-language grammars. Config languages (TOML, JSON, YAML) are never searchable "
          "with `structural=true`. Widen `path_prefix` / `language` / `include_tests` so at least one source-code "
          "candidate is in scope.",
          pattern, sample, kStructuralMatcherName);
    case Kind::StructuralTooExpensive:
      return fmt::format("Error: structural pattern too expensive: {}; narrow it with path or language.", message);
  }
  return {};
}

// An absent or empty pattern yields an empty optional, which callers read as no filter, not as a
// glob that matches nothing. A pattern that fails to compile yields an error naming the option it
// came from.
std::variant<std::optional<Glob>, TextSearchError> compile_glob(std::string_view option,
                                                                const std::optional<std::string>& pattern) {
  if (!pattern || pattern->empty()) return std::optional<Glob>{};
  auto compiled = Glob::compile(*pattern, GlobMode::Filter);
  if (auto* cause = std::get_if<std::string>(&compiled)) {
    TextSearchError e;
    e.kind = TextSearchError::Kind::InvalidGlob;
    e.option = std::string(option);
    e.pattern = *pattern;
    e.message = fmt::format("error parsing glob '{}': {}", *pattern, *cause);
    return e;
  }
  return std::optional<Glob>(std::move(std::get<Glob>(compiled)));
}

// Stops at the first bad pattern, so when both are invalid only the error for `glob` is reported.
std::variant<GlobFilters, TextSearchError> build_glob_filters(const TextSearchOptions& options) {
  GlobFilters filters;
  auto include = compile_glob("glob", options.glob);
  if (auto* e = std::get_if<TextSearchError>(&include)) return *e;
  filters.glob = std::move(std::get<std::optional<Glob>>(include));
  auto exclude = compile_glob("exclude_glob", options.exclude_glob);
  if (auto* e = std::get_if<TextSearchError>(&exclude)) return *e;
  filters.exclude = std::move(std::get<std::optional<Glob>>(exclude));
  return filters;
}

// Filter values 1 to 3 select class codes 0 to 2, so a filter of 2 keeps files with class_code 1.
// Zero and values above 3 do not restrict the class.
bool passes_class_and_language(std::uint8_t tier_filter, std::uint8_t language, const IndexedFile& file) {
  if (tier_filter >= 1 && tier_filter <= 3 && file.path_tags.class_code != tier_filter - 1) return false;
  return language == kAnyLanguage || static_cast<std::uint8_t>(file.language) == language;
}

// One tag whose switch is off is enough to drop a file: a vendored test file needs both tests and
// vendor included. Tooling is judged from the path, not from the stored tags.
bool is_noise_filtered(const NoiseIncludes& include, std::string_view path, const IndexedFile& file) {
  const discovery::PathTags& tags = file.path_tags;
  if ((tags.generated && !include.generated) || (tags.test && !include.tests) || (tags.vendor && !include.vendor)) {
    return true;
  }
  return !include.personal_tooling && is_tooling_noise_path(path);
}

// The noise check has to stay last, so that NoiseFiltered marks only files that passed everything
// else. A test file outside the scope is Excluded even when tests are switched off.
CandidateClass classify_search_candidate(const GlobFilters& filters, const TextSearchOptions& options,
                                         std::string_view path, const IndexedFile& file) {
  if (!path_in_scope(options.scope, path)) return CandidateClass::Excluded;
  if (filters.glob && !filters.glob->matches(path)) return CandidateClass::Excluded;
  if (filters.exclude && filters.exclude->matches(path)) return CandidateClass::Excluded;
  if (!passes_class_and_language(options.tier_filter, options.language, file)) return CandidateClass::Excluded;
  // Filled by position, so the order here must follow the order of the fields in NoiseIncludes.
  const NoiseIncludes include{options.include_generated, options.include_tests, options.include_vendor,
                              options.include_personal_tooling};
  if (is_noise_filtered(include, path, file)) return CandidateClass::NoiseFiltered;
  return CandidateClass::Candidate;
}

}  // namespace tessarin::live_index::search
