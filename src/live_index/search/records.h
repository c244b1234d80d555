// The records of a text search: what a caller asks (TextSearchOptions),
// what comes back (TextSearchResult, owning all its text) and the errors a
// search tool renders instead of a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsing/model.h"

namespace tessarin::live_index::search {

struct PathScope {
  enum class Kind : std::uint8_t { Any, Exact, Directory };
  Kind kind = Kind::Any;
  std::string path;  // Exact: the path; Directory: the prefix

  static PathScope any() { return {}; }
  static PathScope exact(std::string p) { return {Kind::Exact, std::move(p)}; }
  static PathScope directory(std::string prefix) { return {Kind::Directory, std::move(prefix)}; }
};

bool path_in_scope(const PathScope& scope, std::string_view path);

inline constexpr std::uint8_t kAnyLanguage = parsing::kLanguageIdAbsent;

struct TextSearchOptions {
  std::optional<std::uint64_t> context;
  PathScope scope;
  std::optional<std::string> glob;
  std::optional<std::string> exclude_glob;
  std::uint64_t limit = 50;
  std::uint64_t max_per_file = 5;
  // Churn per path for the ranked order; absent unless the caller ranks.
  std::optional<std::unordered_map<std::string, float>> churn_map;
  bool include_generated = false;
  bool include_tests = false;
  bool include_vendor = false;
  bool include_personal_tooling = false;
  bool whole_word = false;
  bool ranked = false;
  std::optional<bool> case_sensitive;
  // 0 any file; 1, 2, 3: only files of class 0, 1, 2.
  std::uint8_t tier_filter = 1;
  std::uint8_t language = kAnyLanguage;  // a LanguageId code, or kAnyLanguage
};

// The fixed options of the find_references tool.
TextSearchOptions find_references_options();
// The explore tool's: `limit` is its own limit input (default 10).
TextSearchOptions explore_options(std::optional<std::string> path_prefix, std::uint64_t limit,
                                  std::uint8_t language = kAnyLanguage);

struct EnclosingSymbol {
  std::string name;
  std::string kind;  // the kind's display word
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  bool operator==(const EnclosingSymbol&) const = default;
};

struct TextLineMatch {
  std::string text;
  std::uint64_t line = 0;  // 1-based
  std::optional<EnclosingSymbol> enclosing;
  bool operator==(const TextLineMatch&) const = default;
};

struct MatchContextLine {
  bool gap = false;  // a marker between two windows; the other fields unused
  std::string text;
  std::uint64_t line = 0;
  bool is_match = false;
  bool operator==(const MatchContextLine&) const = default;
};

struct CallerEntry {
  std::string name;
  std::string path;
  std::uint64_t line = 0;
};

struct TextFileHit {
  std::string path;
  std::vector<TextLineMatch> matches;
  std::optional<std::vector<MatchContextLine>> context;
  std::optional<std::vector<CallerEntry>> callers;  // attached by the search tool, never here
};

struct TextSearchResult {
  std::string label;
  std::vector<TextFileHit> hits;
  std::uint64_t shown_matches = 0;
  std::uint64_t suppressed_matches = 0;  // noise-filtered (stops at 101) plus test-module matches
  std::uint64_t omitted_matches = 0;
  std::uint64_t test_module_matches = 0;  // the test-module part of suppressed_matches
  // Files with a counted match, shown or not.
  std::uint64_t matched_files = 0;
};

struct TextFileGroup {
  std::string path;
  std::vector<TextLineMatch> matches;
  std::uint64_t match_count = 0;
};

// The name the tool descriptions give the structural pattern matcher.
inline constexpr std::string_view kStructuralMatcherName = "tree-sitter structural matcher";

struct TextSearchError {
  // The last three are the structural search's.
  enum class Kind : std::uint8_t {
    EmptyRegexQuery,
    EmptyQuery,
    InvalidRegex,
    InvalidGlob,
    WholeWordWithRegex,
    StructuralPatternError,
    StructuralNoGrammar,
    StructuralTooExpensive,
  };
  Kind kind = Kind::EmptyQuery;
  std::string option;   // InvalidGlob
  std::string pattern;  // InvalidRegex, InvalidGlob, both structural kinds
  std::string message;  // InvalidRegex, InvalidGlob, StructuralPatternError, StructuralTooExpensive
  std::string sample;   // StructuralNoGrammar
  // True when a regular expression ran past its limits (an invalid request).
  bool limit_exceeded = false;

  std::string text() const;
};

}  // namespace tessarin::live_index::search
