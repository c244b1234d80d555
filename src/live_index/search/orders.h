// The orders of a text search's results (file groups by match count, hits
// by relevance), the relevance score with its symbol-kind weights, and the
// context windows around kept matches.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/search/records.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::search {

// The weight of a kind label, compared exactly; 0.1 for every other label.
float symbol_kind_weight(std::string_view label);

// Match count descending, then path ascending by bytes.
bool compare_file_groups(const TextFileGroup& a, const TextFileGroup& b);

float ranked_hit_score(const TextFileHit& hit, const std::unordered_map<std::string, float>* churn_map,
                       std::uint64_t max_matches, const RefMap& references_by_name);

// Stable sort by score, highest first; equal (or NaN) scores keep their order.
void sort_ranked_text_hits(std::vector<TextFileHit>& hits, const std::unordered_map<std::string, float>* churn_map,
                           const RefMap& references_by_name);

// Lines of `text` as a search sees them: split at "\n", no line after a
// final "\n", trailing "\r"s removed.
std::vector<std::string_view> split_search_lines(std::string_view text);

// Windows of `context` lines around each match (ascending lines), merged
// when they touch, with gap markers between.
std::vector<MatchContextLine> collect_match_context(std::string_view text, const std::vector<TextLineMatch>& matches,
                                                    std::uint64_t context);

// Attaches the context listing to `hit` when `context` is present.
void collect_file_matches(const LiveIndex& index, const std::optional<std::uint64_t>& context, TextFileHit& hit);

}  // namespace tessarin::live_index::search
