/*
 * Orders search results and cuts context listings out of file text. Ranking takes two passes:
 * sort_ranked_text_hits finds the largest match count among the hits, has ranked_hit_score weigh
 * each hit against it, and then moves the hits into score order. The context path runs from
 * collect_file_matches, which finds the indexed file and views its content as valid UTF-8, to
 * collect_match_context, which numbers the lines from split_search_lines and merges neighbouring
 * windows. Apart from the constant weight table, nothing is kept between calls.
 */
#include "live_index/search/orders.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.h"
#include "common/text_window.h"

namespace tessarin::live_index::search {

float symbol_kind_weight(std::string_view label) {
  // Built once, on the first call; the keys view string literals, so they stay valid for the life
  // of the process.
  static const std::unordered_map<std::string_view, float> kWeights = {
      {"function", 1.0F}, {"method", 1.0F},    {"generator", 1.0F},      {"async_function", 1.0F},
      {"class", 0.8F},    {"struct", 0.8F},    {"enum", 0.8F},           {"trait", 0.8F},
      {"union", 0.8F},    {"interface", 0.8F}, {"impl", 0.7F},           {"implementation", 0.7F},
      {"module", 0.5F},   {"namespace", 0.5F}, {"const", 0.4F},          {"constant", 0.4F},
      {"type", 0.3F},     {"variable", 0.3F},  {"type_alias", 0.3F},     {"key", 0.2F},
      {"field", 0.2F},    {"property", 0.2F},  {"section", 0.2F},
  };
  auto it = kWeights.find(label);
  return it != kWeights.end() ? it->second : 0.1F;
}

bool compare_file_groups(const TextFileGroup& a, const TextFileGroup& b) {
  if (a.match_count != b.match_count) return a.match_count > b.match_count;
  return a.path < b.path;
}

float ranked_hit_score(const TextFileHit& hit, const std::unordered_map<std::string, float>* churn_map,
                       std::uint64_t max_matches, const RefMap& references_by_name) {
  const float matches = static_cast<float>(hit.matches.size());
  const float ratio = max_matches == 0 ? 0.0F : 0.3F * (matches / static_cast<float>(max_matches));
  std::size_t callers = 0;
  float best_kind = 0.0F;
  bool any_symbol = false;
  for (const TextLineMatch& m : hit.matches) {
    if (!m.enclosing) continue;
    const RefList* refs = references_by_name.find(m.enclosing->name);
    // The longest reference list counts, not the sum, so several matches inside one symbol do not
    // raise the score through this part.
    callers = std::max(callers, refs != nullptr ? refs->size() : std::size_t{0});
    const float w = symbol_kind_weight(m.enclosing->kind);
    best_kind = any_symbol ? std::max(best_kind, w) : w;
    any_symbol = true;
  }
  const float caller = 0.4F * std::min(static_cast<float>(callers) / 20.0F, 1.0F);
  float churn = 0.0F;
  if (churn_map != nullptr) {
    auto it = churn_map->find(hit.path);
    if (it != churn_map->end()) churn = 0.15F * it->second;
  }
  const float kind = any_symbol ? 0.15F * best_kind : 0.0F;
  // Float addition is not associative: the grouping fixes the rounding, and with it which scores
  // tie exactly.
  return churn + (ratio + caller) + kind;
}

void sort_ranked_text_hits(std::vector<TextFileHit>& hits, const std::unordered_map<std::string, float>* churn_map,
                           const RefMap& references_by_name) {
  if (hits.size() < 2) return;
  std::uint64_t max_matches = 0;
  for (const auto& h : hits) max_matches = std::max<std::uint64_t>(max_matches, h.matches.size());
  if (max_matches == 0) max_matches = 1;
  // Each score is computed once and sorted with its index, so comparisons do not walk the matches
  // again and each hit is moved once at the end.
  std::vector<std::pair<float, std::size_t>> keyed;
  keyed.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    keyed.emplace_back(ranked_hit_score(hits[i], churn_map, max_matches, references_by_name), i);
  }
  // NaN compares as equal to everything, so it never moves.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.first) && !std::isnan(b.first) && a.first > b.first;
  });
  std::vector<TextFileHit> sorted;
  sorted.reserve(hits.size());
  for (const auto& [score, i] : keyed) sorted.push_back(std::move(hits[i]));
  hits = std::move(sorted);
}

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
// lines are kept, so that index + 1 is the line number.
std::vector<std::string_view> split_search_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::vector<MatchContextLine> collect_match_context(std::string_view text, const std::vector<TextLineMatch>& matches,
                                                    std::uint64_t context) {
  std::vector<MatchContextLine> out;
  if (matches.empty()) return out;
  const auto lines = split_search_lines(text);
  if (lines.empty()) return out;
  const std::uint64_t n = lines.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  for (const TextLineMatch& m : matches) {
    const std::uint64_t start = m.line > context ? std::max<std::uint64_t>(m.line - context, 1) : 1;
    const std::uint64_t end = std::min(n, m.line > UINT64_MAX - context ? UINT64_MAX : m.line + context);
    if (blocks.empty() || blocks.back().second + 1 < start) {
      blocks.emplace_back(start, end);
    } else {
      blocks.back().second = std::max(blocks.back().second, end);
    }
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b > 0) out.push_back({true});
    for (std::uint64_t l = blocks[b].first; l <= blocks[b].second && l <= n; ++l) {
      // When several matches share a line, the first one supplies the quoted text.
      const auto match = std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.line == l; });
      const bool is_match = match != matches.end();
      const std::string_view line = lines[l - 1];
      // A long match line is quoted as the match's own window; other long
      // lines by their start.
      std::string shown = !text::line_needs_window(line.size()) ? std::string(line)
                          : is_match                            ? match->text
                                                                : text::line_window(line, 0, 0);
      out.push_back({false, std::move(shown), l, is_match});
    }
  }
  return out;
}

void collect_file_matches(const LiveIndex& index, const std::optional<std::uint64_t>& context, TextFileHit& hit) {
  if (!context || index.files.size() == 0) return;
  const IndexedFile* file = index.file(hit.path);
  if (file == nullptr) return;
  const bool valid = text::is_valid_utf8(file->content);
  // Owns the text that the view below points into, so it has to live until collect_match_context
  // has copied the shown lines. Valid content is viewed in place instead.
  const std::string decoded = valid ? std::string() : text::decode_utf8_lossy(file->content);
  hit.context = collect_match_context(valid ? std::string_view(file->content) : std::string_view(decoded),
                                      hit.matches, *context);
}

}  // namespace tessarin::live_index::search
