// The steps of search_text between the engine and the answer: the estimate,
// regex detection and the doubled-backslash correction, enclosing symbols,
// callers, noise groups, the churn map of ranked mode, the match type, and
// the test of an untracked file against the search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/search/records.h"

namespace tessarin::live_index {
struct LiveIndex;
struct GitTemporalIndex;
}  // namespace tessarin::live_index

namespace tessarin::tools::search_tools {

// "Estimate for search_text: ~{20 × limit + 50} tokens (limit=…, max_per_file=…)".
std::string search_text_estimate(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_per_file);

// A backslash followed by one of w d s b W D S.
bool looks_like_regex(std::string_view query);

// Every doubled backslash before one of s d w b n t S D W B made single;
// none when there is no such pair.
std::optional<std::string> autocorrect_double_escaped_regex(std::string_view query);

// Each line of a group whose file is indexed gets the innermost symbol
// holding its row (the earlier listed of equal starts), or none.
void attach_enclosing_symbols(const live_index::LiveIndex& index, live_index::search::TextSearchResult& result);

// Callers of the groups' enclosing symbols, for the first `limit` groups;
// at most 10 per group.
void attach_callers(const live_index::LiveIndex& index, std::vector<live_index::search::TextFileHit>& hits,
                    std::uint32_t limit);

// Removes vendor and personal-tooling groups unless included, adding their
// lines to the suppressed count.
void drop_noise_path_groups(live_index::search::TextSearchResult& result, bool include_vendor,
                            bool include_personal_tooling);

std::unordered_map<std::string, float> collect_churn_by_path(const live_index::GitTemporalIndex& stats);

struct TextMatchType {
  std::string label;
  float confidence = 0.0f;
};
TextMatchType text_match_type(bool structural, bool ranked, const std::optional<std::vector<std::string>>& terms,
                              bool regex_mode, bool auto_detected, bool auto_corrected);

// What the untracked check needs of the search.
struct UntrackedSearch {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> terms;
  bool regex_mode = false;
  live_index::search::TextSearchOptions options;
};
// The path tests, before any read.
bool untracked_path_in_search(std::string_view path, const live_index::search::TextSearchOptions& options);
// The content test over the whole file text.
bool untracked_content_matches(std::string_view content, const UntrackedSearch& search);

}  // namespace tessarin::tools::search_tools
