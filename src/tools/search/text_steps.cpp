/*
 * Shapes a text search before and after the engine runs: spots and repairs regex queries,
 * annotates the hits, removes noise groups and labels how the answer was matched. The steps edit
 * the result records in place and keep no state between calls. attach_callers reads the enclosing
 * names that attach_enclosing_symbols writes, so it must run second, or it finds no names and adds
 * nothing. Untracked files have no index entry to search, so they pass a cheap test on path and
 * options first, then a test on their text.
 */
#include "tools/search/text_steps.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/regex.h"
#include "common/text.h"
#include "discovery/admission.h"
#include "live_index/ranking/noise.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/relations/references.h"
#include "live_index/search/glob.h"
#include "live_index/version/store.h"
#include "parsing/model.h"
#include "tools/search/scope.h"
#include "tools/search/untracked_paths.h"

namespace tessarin::tools::search_tools {

namespace search = live_index::search;

namespace {

constexpr std::size_t kMaxCallers = 10;

// The engine's own glob reading, so the hint names what the search would find.
bool glob_matches(const std::string& pattern, std::string_view path) {
  // A pattern that does not compile matches nothing. As the wanted glob it therefore rejects every
  // path, and as the excluding glob it excludes none.
  auto compiled = search::Glob::compile(pattern, search::GlobMode::Filter);
  const auto* g = std::get_if<search::Glob>(&compiled);
  return g != nullptr && g->matches(path);
}

// Only the last dot of the file name counts: "src/a.tar.gz" gives "gz", while "src/.env" and
// "Makefile" give none. A name ending in a dot gives an empty extension, which the caller has to
// test for itself.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string search_text_estimate(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_per_file) {
  // Widened to 64 bits so that 20 * l cannot overflow for a large limit. The default of 50 gives
  // 1050 tokens; max_per_file is shown but does not enter the sum.
  std::uint64_t l = limit.value_or(50);
  return fmt::format("Estimate for search_text: ~{} tokens (limit={}, max_per_file={})", 20 * l + 50, l,
                     max_per_file.value_or(5));
}

// A plain substring test, so a doubled backslash before one of these letters is detected too, as
// its second half is already a match. Other regex syntax, such as "a.*b", is not.
bool looks_like_regex(std::string_view query) {
  for (std::string_view seq : {"\\w", "\\d", "\\s", "\\b", "\\W", "\\D", "\\S"}) {
    if (query.find(seq) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> autocorrect_double_escaped_regex(std::string_view query) {
  static constexpr std::string_view kLetters = "sdwbntSDWB";
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < query.size();) {
    // Needs a letter after the pair, so a pair at the very end is copied unchanged. With three
    // backslashes before a d, the first is copied alone, because a backslash follows its pair; the
    // other two then collapse, leaving two before the d.
    if (i + 2 < query.size() && query[i] == '\\' && query[i + 1] == '\\' &&
        kLetters.find(query[i + 2]) != std::string_view::npos) {
      out += '\\';
      out += query[i + 2];
      i += 3;
      changed = true;
    } else {
      out += query[i++];
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

void attach_enclosing_symbols(const live_index::LiveIndex& index, search::TextSearchResult& result) {
  for (auto& hit : result.hits) {
    const auto* file = index.file(hit.path);
    if (file == nullptr) continue;
    for (auto& line : hit.matches) {
      std::uint32_t row = line.line == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(line.line - 1, UINT32_MAX));
      const parsing::SymbolRecord* best = nullptr;
      for (const auto& s : file->symbols) {
        // The latest start among the symbols holding the row is the innermost one. With a class on
        // rows 0 to 40 and a method on 10 to 20, row 15 picks the method and row 30 the class.
        if (s.line_start <= row && row <= s.line_end && (best == nullptr || s.line_start > best->line_start)) best = &s;
      }
      if (best == nullptr) {
        line.enclosing.reset();
      } else {
        line.enclosing = search::EnclosingSymbol{best->name, std::string(parsing::symbol_kind_word(best->kind)),
                                                 best->line_start, best->line_end};
      }
    }
  }
}

void attach_callers(const live_index::LiveIndex& index, std::vector<search::TextFileHit>& hits, std::uint32_t limit) {
  std::uint32_t remaining = limit;
  for (auto& hit : hits) {
    if (remaining == 0) break;
    // Spent before the names are looked at, so a group without enclosing symbols uses up the limit
    // as well.
    --remaining;
    // Names in order of first appearance, so the cut to ten is stable.
    std::vector<std::string> names;
    for (const auto& line : hit.matches) {
      if (line.enclosing && std::find(names.begin(), names.end(), line.enclosing->name) == names.end()) {
        names.push_back(line.enclosing->name);
      }
    }
    if (names.empty()) continue;
    std::vector<search::CallerEntry> callers;
    std::set<std::pair<std::string, std::string>> taken;
    for (const auto& name : names) {
      for (const auto& ref : live_index::find_references_by_name(index, name, std::nullopt)) {
        // Stays when the reference has no enclosing symbol, or when its index does not fit the
        // file's symbol list.
        std::string caller = "(top-level)";
        if (ref.reference->enclosing_symbol) {
          const auto* file = index.file(std::string(ref.path));
          if (file != nullptr && *ref.reference->enclosing_symbol < file->symbols.size()) {
            caller = file->symbols[*ref.reference->enclosing_symbol].name;
          }
        }
        // Skips references made from inside the group's own matched symbols, which the answer
        // already shows. A symbol of the same name in another file still counts as a caller.
        if (ref.path == hit.path && std::find(names.begin(), names.end(), caller) != names.end()) continue;
        // One entry for each path and caller across all the names, so the line shown is that of
        // the first reference met.
        if (!taken.emplace(std::string(ref.path), caller).second) continue;
        callers.push_back(search::CallerEntry{caller, std::string(ref.path), std::uint64_t{ref.reference->line_start} + 1});
      }
    }
    if (callers.size() > kMaxCallers) callers.resize(kMaxCallers);
    hit.callers = std::move(callers);
  }
}

void drop_noise_path_groups(search::TextSearchResult& result, bool include_vendor, bool include_personal_tooling) {
  if (include_vendor && include_personal_tooling) return;
  std::uint64_t dropped = 0;
  std::erase_if(result.hits, [&](const search::TextFileHit& hit) {
    if (!is_hidden_noise_path(hit.path, include_vendor, include_personal_tooling)) return false;
    dropped += hit.matches.size();
    return true;
  });
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison is made by subtraction because the sum itself could wrap; the count stops at
  // the maximum.
  result.suppressed_matches = dropped > kMax - result.suppressed_matches ? kMax : result.suppressed_matches + dropped;
}

std::unordered_map<std::string, float> collect_churn_by_path(const live_index::GitTemporalIndex& stats) {
  std::unordered_map<std::string, float> out;
  out.reserve(stats.files.size());
  for (const auto& [path, history] : stats.files) out.emplace(path, history.churn_score);
  return out;
}

// The order of the tests decides the label. A corrected query must be tested before the regex
// cases, which would otherwise claim it, and a ranked regex search keeps its regex label. An empty
// term list counts as no terms.
TextMatchType text_match_type(bool structural, bool ranked, const std::optional<std::vector<std::string>>& terms,
                              bool regex_mode, bool auto_detected, bool auto_corrected) {
  bool has_terms = terms && !terms->empty();
  if (structural) return {fmt::format("structural ({})", search::kStructuralMatcherName), ranked ? 0.80f : 0.95f};
  if (auto_corrected) return {"heuristic (auto-corrected regex)", 0.75f};
  if (regex_mode && auto_detected) return {"heuristic (auto-detected regex)", 0.80f};
  if (regex_mode) return {"heuristic (regex)", 0.85f};
  if (ranked && has_terms) return {"heuristic (ranked OR-literal terms)", 0.80f};
  if (ranked) return {"heuristic (ranked literal)", 0.80f};
  if (has_terms) return {"constrained (OR-literal terms)", 0.95f};
  return {"constrained (literal)", 0.95f};
}

bool untracked_path_in_search(std::string_view path, const search::TextSearchOptions& options) {
  if (!search::path_in_scope(options.scope, path)) return false;
  if (options.tier_filter > 1) return false;
  auto tags = discovery::classify_path_tags(path);
  if (!options.include_generated && tags.generated) return false;
  if (!options.include_tests && tags.test) return false;
  // Either classifier is enough to mark a path as vendor.
  if (!options.include_vendor &&
      (tags.vendor || live_index::classify_path_noise(path, nullptr) == live_index::NoiseClass::Vendor)) {
    return false;
  }
  if (!options.include_personal_tooling && live_index::is_tooling_noise_path(path)) return false;
  if (options.language != search::kAnyLanguage) {
    auto ext = extension_of(path);
    // With a language chosen, a file whose extension is missing, empty or unknown cannot match.
    // The extension is lowered first, so "A.PY" is looked up as "py".
    if (!ext || ext->empty()) return false;
    auto lang = parsing::language_from_extension(text::ascii_lower(*ext));
    if (!lang || static_cast<std::uint8_t>(*lang) != options.language) return false;
  }
  if (options.glob && !glob_matches(*options.glob, path)) return false;
  if (options.exclude_glob && glob_matches(*options.exclude_glob, path)) return false;
  return true;
}

bool untracked_content_matches(std::string_view content, const UntrackedSearch& s) {
  // Without an explicit choice, a regex is case-sensitive and a literal search is not.
  bool case_sensitive = s.options.case_sensitive.value_or(s.regex_mode);
  if (s.regex_mode) {
    if (!s.query) return false;
    if (text::trim(*s.query).empty()) return false;
    std::string_view needle = *s.query;
    auto compiled = common::Regex::compile(needle, common::RegexFlags{!case_sensitive, true});
    const auto* re = std::get_if<common::Regex>(&compiled);
    // A search that runs past the engine's limits drops the file too.
    return re != nullptr && re->search(content, false) == common::RegexOutcome::Match;
  }
  std::vector<std::string> needles;
  // Terms take precedence over the query: if every term is blank, the query is not used instead
  // and nothing matches. Trimming only tests for blanks; the needle keeps its spaces.
  if (s.terms && !s.terms->empty()) {
    for (const auto& t : *s.terms) {
      if (!text::trim(t).empty()) needles.push_back(t);
    }
  } else if (s.query && !text::trim(*s.query).empty()) {
    needles.push_back(*s.query);
  }
  if (needles.empty()) return false;
  // Declared outside the branch because haystack is a view into it and is read in the loop below.
  std::string lowered;
  std::string_view haystack = content;
  if (!case_sensitive) {
    lowered = text::to_lower(content);
    haystack = lowered;
  }
  for (auto& n : needles) {
    if (!case_sensitive) n = text::to_lower(n);
    bool hit = s.options.whole_word ? contains_whole_word(haystack, n) : haystack.find(n) != std::string_view::npos;
    if (hit) return true;
  }
  return false;
}

}  // namespace tessarin::tools::search_tools
