/*
 * Narrows a question bound for explore to one indexed symbol, or leaves it as it is. The
 * question's words go first to a trait stage, which needs a word about implementations or types
 * and exactly one trait-like name. If that yields nothing, an exact stage looks up the words
 * shaped like identifiers. Both stages walk the index's symbols by name, ignoring ASCII case, and
 * answer nothing when a name is too common to decide.
 */
#include "tools/explore/ask_refine.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.h"
#include "live_index/version/store.h"
#include "tools/explore/classify.h"
#include "tools/render/chars.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

using live_index::LiveIndex;
using parsing::SymbolKind;

constexpr std::array<std::string_view, 9> kImplementationWords = {
    "type",         "types",        "implements",     "implementor",    "implementer",
    "implementors", "implementers", "implementation", "implementations"};
// Whole names only: "Parse" is skipped by the exact stage, while "parse_file" is still looked up.
// Entries must be lower case, since the word is lowered before the search.
constexpr std::array<std::string_view, 13> kGenericWords = {"get",   "new",    "run",    "set",    "init",
                                                            "main",  "test",   "build",  "parse",  "create",
                                                            "handle", "update", "process"};
// Searched as substrings of the lowered path, so "tests/" and "benches/" count as well.
constexpr std::array<std::string_view, 4> kNoisyPathParts = {"test", "vendor", "example", "bench"};
constexpr std::size_t kMaxCandidates = 5;

bool is_implementation_word(std::string_view w) {
  return std::any_of(kImplementationWords.begin(), kImplementationWords.end(),
                     [&](std::string_view x) { return text::ascii_iequals(w, x); });
}

bool is_generic_word(std::string_view w) {
  const std::string lower = text::ascii_lower(w);
  return std::find(kGenericWords.begin(), kGenericWords.end(), lower) != kGenericWords.end();
}

bool is_trait_like(SymbolKind k) {
  return k == SymbolKind::Interface || k == SymbolKind::Type || k == SymbolKind::Trait;
}

// Every symbol of every file, files in path order; `f` returns false to stop.
template <typename F>
void for_each_symbol(const LiveIndex& index, F&& f) {
  // The callback cannot end the walk over the paths, so once `f` has answered false this flag
  // makes each remaining path return at once.
  bool go = true;
  index.sorted_paths.for_each([&](std::string_view path) {
    if (!go) return;
    const live_index::IndexedFile* file = index.file(path);
    if (file == nullptr) return;
    for (const auto& sym : file->symbols)
      if (!(go = f(path, sym))) return;
  });
}

std::int32_t placement_score(std::string_view path, const parsing::SymbolRecord& sym) {
  std::int32_t score = path.starts_with("src/") || path.find("/src/") != std::string_view::npos ? 10 : 0;
  const std::string lower = text::ascii_lower(path);
  if (std::none_of(kNoisyPathParts.begin(), kNoisyPathParts.end(),
                   [&](std::string_view p) { return lower.find(p) != std::string::npos; }))
    score += 5;
  // The lines are unsigned, so an end before the start must become 0 here rather than wrap to a
  // huge span.
  const std::uint32_t span = sym.line_end >= sym.line_start ? sym.line_end - sym.line_start : 0;
  return score + static_cast<std::int32_t>(std::min<std::uint32_t>(span / 10, 10));
}

// Kept for the exact stage: longer than 3 bytes and identifier-like.
bool names_a_symbol(std::string_view w) {
  if (w.size() <= 3) return false;
  if (w.find('_') != std::string_view::npos || w.find("::") != std::string_view::npos) return true;
  std::size_t n = 0;
  for (std::size_t i = 0; i < w.size(); i += n) {
    auto cp = render::scalar_at(w, i, n);
    if (cp && smart_query::is_upper_case_letter(*cp)) return true;
  }
  return false;
}

std::optional<RouteNarrowing> trait_stage(const LiveIndex& index, const std::vector<std::string>& words) {
  if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return is_implementation_word(w); }))
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& w : words) {
    auto found = find_trait_like_symbol(index, w);
    // A word that names nothing is tried again without its final "s", so "Handlers" finds a trait
    // Handler. Words under 5 bytes are not shortened.
    if (!found && w.size() >= 5 && text::ascii_lower(w.back()) == 's')
      found = find_trait_like_symbol(index, std::string_view(w).substr(0, w.size() - 1));
    if (found) names.push_back(std::move(*found));
  }
  // "Handler" and "Handlers" can lead to the same symbol, so repeats go before the count. Two
  // different names are ambiguous and end the stage.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() != 1) return std::nullopt;
  return RouteNarrowing{RouteNarrowing::Kind::Implementations, std::move(names.front())};
}

std::optional<RouteNarrowing> exact_stage(const LiveIndex& index, std::string_view stripped) {
  std::vector<std::string> kept;
  for (auto& w : smart_query::split_query_words(stripped))
    if (names_a_symbol(w)) kept.push_back(std::move(w));
  std::vector<SymbolCandidate> found;
  auto look = [&](std::string_view word) {
    if (is_generic_word(word)) return;
    if (auto c = pick_best_symbol_by_name(index, word)) found.push_back(std::move(*c));
  };
  for (const auto& w : kept) look(w);
  // Neighbours among the kept words are joined only when no single word was found. Words dropped
  // between them in the question do not keep them apart.
  if (found.empty() && kept.size() >= 2)
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) look(kept[i] + "_" + kept[i + 1]);
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const SymbolCandidate& a, const SymbolCandidate& b) {
    return a.name != b.name ? a.name < b.name : a.score > b.score;
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const SymbolCandidate& a, const SymbolCandidate& b) {
                            return text::ascii_iequals(a.name, b.name);
                          }),
              found.end());
  const SymbolCandidate* best = &found.front();
  // With >= a tie goes to the later entry, here the name that sorts last.
  for (const auto& c : found)
    if (c.score >= best->score) best = &c;
  return RouteNarrowing{RouteNarrowing::Kind::ExactSymbol, best->name};
}

}  // namespace

std::optional<std::string> find_trait_like_symbol(const LiveIndex& index, std::string_view word) {
  std::optional<std::string> first;
  std::size_t count = 0;
  for_each_symbol(index, [&](std::string_view, const parsing::SymbolRecord& sym) {
    if (!is_trait_like(sym.kind) || !text::ascii_iequals(sym.name, word)) return true;
    if (count++ == 0) first = sym.name;
    // The second match ends the scan. Two symbols of the same name in different files count as
    // two, so the answer is then none.
    return count < 2;
  });
  if (count != 1) return std::nullopt;
  return first;
}

std::optional<SymbolCandidate> pick_best_symbol_by_name(const LiveIndex& index, std::string_view word) {
  std::vector<SymbolCandidate> found;
  for_each_symbol(index, [&](std::string_view path, const parsing::SymbolRecord& sym) {
    if (!text::ascii_iequals(sym.name, word)) return true;
    found.push_back({sym.name, placement_score(path, sym)});
    // The sixth match stops the scan, and the size test below then rejects the name as too common.
    return found.size() <= kMaxCandidates;
  });
  if (found.empty() || found.size() > kMaxCandidates) return std::nullopt;
  const SymbolCandidate* best = &found.front();
  for (const auto& c : found)
    if (c.score >= best->score) best = &c;
  return *best;
}

std::optional<RouteNarrowing> refine_explanation_route(const LiveIndex& index, std::string_view stripped) {
  if (auto narrowed = trait_stage(index, smart_query::split_query_words(stripped))) return narrowed;
  return exact_stage(index, stripped);
}

std::optional<RouteNarrowing> refine_explanation_route(const ToolContext& server, std::string_view stripped) {
  // Holds one version for the whole call, so both stages see the same symbols. The result owns its
  // string and may outlive it.
  const search_tools::IndexVersion held = search_tools::load_current_index(server);
  return refine_explanation_route(*held, stripped);
}

}  // namespace tessarin::tools
