#include "tools/explore/ranking.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace tessarin::tools::explore_steps {
namespace {

// The engine never lists hits from its own sources.
bool in_engine_sources(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view folder = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  return folder.ends_with("protocol/explore") && (name.ends_with(".cpp") || name.ends_with(".h"));
}

}  // namespace

std::uint64_t kind_weight(std::string_view k) {
  if (k == "fn" || k == "method" || k == "struct" || k == "enum" || k == "class" || k == "trait" || k == "interface")
    return 4;
  if (k == "mod" || k == "module" || k == "impl") return 3;
  if (k == "let" || k == "key" || k == "section" || k == "variable") return 1;
  return 2;
}

std::uint64_t coverage(std::uint64_t n, std::uint64_t w, bool concept_matched) {
  if (n >= 3 || (n == 2 && (concept_matched || w <= 1))) return 8 * n * n;
  if (concept_matched || w <= 1) return 8;
  if (n == 0) return 1;
  if (n == 1) return w == 2 ? 3 : (w == 3 ? 2 : 1);
  return w == 2 ? 32 : (w == 3 ? 24 : 16);
}

RankedSymbols rank_symbol_hits(ExploreSymbolHitMap hits, const live_index::LiveIndex& index, bool concept_matched,
                               const std::vector<std::string>& terms, std::uint32_t limit) {
  std::vector<ExploreRankedSymbol> scored;
  scored.reserve(hits.size());
  for (auto& [key, hit] : hits) {
    if (in_engine_sources(key.path)) continue;
    const live_index::IndexedFile* file = index.file(key.path);
    const std::uint64_t score = hit.hits * kind_weight(key.kind_label) *
                                path_weight(key.path, file != nullptr ? &file->path_tags : nullptr) *
                                coverage(hit.matched_terms.size(), terms.size(), concept_matched);
    scored.push_back({key.name, key.kind_label, key.path, score});
  }
  // Past score and name, path then kind label: one index, one answer.
  std::sort(scored.begin(), scored.end(), [](const ExploreRankedSymbol& a, const ExploreRankedSymbol& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(a.name, a.path, a.kind_label) < std::tie(b.name, b.path, b.kind_label);
  });
  std::erase_if(scored, [](const ExploreRankedSymbol& s) { return s.score < 8; });
  if (scored.size() > limit) scored.resize(limit);
  RankedSymbols out;
  const float top = scored.empty() ? 1.0f : static_cast<float>(scored.front().score);
  for (const auto& s : scored) out.relative_scores.push_back(std::min(1.0f, static_cast<float>(s.score) / top));
  out.symbols = std::move(scored);
  return out;
}

std::uint64_t hide_noise_results(RankedSymbols& listed, std::vector<ExploreCodeLine>& code_lines,
                                 const ExploreNoiseFlags& flags, const live_index::LiveIndex& index) {
  std::uint64_t hidden = 0;
  RankedSymbols kept;
  for (std::size_t i = 0; i < listed.symbols.size(); ++i) {
    if (is_noise_result_path(flags, index, listed.symbols[i].path)) {
      ++hidden;
      continue;
    }
    kept.symbols.push_back(std::move(listed.symbols[i]));
    kept.relative_scores.push_back(listed.relative_scores[i]);
  }
  listed = std::move(kept);
  hidden += std::erase_if(code_lines,
                          [&](const ExploreCodeLine& l) { return is_noise_result_path(flags, index, l.path); });
  return hidden;
}

std::vector<ExploreFileCount> tally_result_files(const std::vector<ExploreRankedSymbol>& symbols,
                                                 const std::vector<ExploreCodeLine>& code_lines, std::uint32_t limit) {
  std::map<std::string_view, std::uint64_t> counts;
  for (const auto& s : symbols) ++counts[s.path];
  for (const auto& l : code_lines) ++counts[l.path];
  std::vector<ExploreFileCount> out;
  out.reserve(counts.size());
  for (const auto& [path, count] : counts) out.push_back({std::string(path), count});
  // Equal counts stay in path order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ExploreFileCount& a, const ExploreFileCount& b) { return a.count > b.count; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tessarin::tools::explore_steps
