/*
 * Derives a small cluster of files and symbols from the hits of a query. Files that matched at
 * least two terms are scored and cut to a few seeds; the symbols declared in those seeds are then
 * scored by how many terms their name tokens match, how rarely they are referenced, their kind and
 * their length. The seed's own score flows into that of its symbols, so the seeds must be settled
 * first. Too few terms, no seed or no matching symbol gives no cluster.
 */
#include "tools/explore/cluster.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <unicode/uchar.h>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::explore_steps {
namespace {

constexpr std::array<std::string_view, 11> kGenericNames{"init",   "main",   "test",   "build",  "error",  "parse",
                                                         "create", "handle", "result", "update", "process"};

// `path` is a view into the caller's hit map, so seeds must not outlive it; the result gets
// copies.
struct SeedFile {
  std::string_view path;
  std::uint64_t score = 0;
  std::uint64_t term_count = 0;
};

// The fewer references a name has, the more it says about the query: none gives 8 points, 2 give
// 6, 11 or more give 1.
std::uint64_t distinctiveness(std::uint64_t references) {
  if (references == 0) return 8;
  if (references <= 2) return 6;
  if (references <= 5) return 4;
  if (references <= 10) return 2;
  return 1;
}

std::uint64_t signal_kind_weight(parsing::SymbolKind kind) {
  using K = parsing::SymbolKind;
  switch (kind) {
    case K::Class:
    case K::Struct:
    case K::Enum:
    case K::Interface:
    case K::Trait: return 5;
    case K::Function:
    case K::Method: return 4;
    case K::Module:
    case K::Impl: return 3;
    default: return 1;
  }
}

}  // namespace

// A run of capitals stays together, as a capital splits only after a lower-case letter or an ASCII
// digit: "HTTPServer2Go" gives "httpserver2" and "go".
std::vector<std::string> split_identifier_tokens(std::string_view name) {
  std::vector<std::string> out;
  std::string current;
  bool last_lower_or_digit = false;
  auto end_token = [&] {
    if (!current.empty()) out.push_back(text::ascii_lower(current));
    current.clear();
    last_lower_or_digit = false;
  };
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    auto cp = render::scalar_at(name, i, len);
    std::string_view bytes = name.substr(i, len);
    i += len;
    if (!cp || !render::is_unicode_alphanumeric(*cp)) {
      end_token();
      continue;
    }
    const auto c = static_cast<UChar32>(*cp);
    if (u_isUUppercase(c) && !current.empty() && last_lower_or_digit) end_token();
    current += bytes;
    last_lower_or_digit = u_isULowercase(c) || (*cp >= '0' && *cp <= '9');
  }
  end_token();
  return out;
}

// "serialize" and "serialization" share 7 leading characters and match; "index" and "indent" share
// 4 and do not.
bool term_matches_token(std::string_view term, std::string_view token) {
  if (text::ascii_iequals(term, token)) return true;
  const std::string a = text::ascii_lower(term);
  const std::string b = text::ascii_lower(token);
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    // Steps by whole characters, so that the threshold below counts characters and not bytes.
    std::size_t la = render::char_length_at(a, i);
    std::size_t lb = render::char_length_at(b, j);
    if (a.compare(i, la, b, j, lb) != 0) break;
    ++common;
    i += la;
    j += lb;
  }
  return common >= 5;
}

std::optional<AutoDerivedCluster> collect_explore_candidates(const live_index::LiveIndex& index,
                                                             const std::vector<std::string>& terms,
                                                             const ExploreFileHitMap& file_hits, std::uint32_t limit) {
  if (terms.size() < 2) return std::nullopt;
  std::vector<SeedFile> seeds;
  for (const auto& [path, hit] : file_hits) {
    const live_index::IndexedFile* file = index.file(path);
    if (file == nullptr || hit.matched_terms.size() < 2) continue;
    const std::uint64_t n = hit.matched_terms.size();
    // The term bonus grows with the square of the count: two terms add 40 and three add 90, before
    // the path weight multiplies the sum.
    seeds.push_back({path, path_weight(path, &file->path_tags) * (hit.score + 10 * n * n), n});
  }
  // Equal scores fall back to the path, so the cut below does not depend on the order of the hit
  // map.
  std::sort(seeds.begin(), seeds.end(), [](const SeedFile& a, const SeedFile& b) {
    return a.score != b.score ? a.score > b.score : a.path < b.path;
  });
  // A limit of 0 still keeps one seed, and anything above 3 keeps three.
  seeds.resize(std::min<std::size_t>(seeds.size(), limit == 0 ? 1 : std::min<std::uint32_t>(limit, 3)));
  if (seeds.empty()) return std::nullopt;

  std::map<std::string, std::uint64_t> signals;
  for (const SeedFile& seed : seeds) {
    // Not null: only paths found in this same index became seeds.
    const live_index::IndexedFile* file = index.file(seed.path);
    for (const auto& s : file->symbols) {
      if (s.name.size() < 4) continue;
      const std::string lower = text::ascii_lower(s.name);
      if (std::find(kGenericNames.begin(), kGenericNames.end(), lower) != kGenericNames.end()) continue;
      const auto tokens = split_identifier_tokens(s.name);
      std::uint64_t m = 0;
      // Counts terms, not tokens: a term that fits two tokens of the name still adds one.
      for (const auto& t : terms)
        if (std::any_of(tokens.begin(), tokens.end(), [&](const std::string& tok) { return term_matches_token(t, tok); }))
          ++m;
      if (m == 0) continue;
      const auto* refs = index.references_by_name.find(s.name);
      // A function "parse_config" with 2 references that matches 2 terms gets 6 + 4 + 2 + 24 = 36,
      // plus the seed's score and 5 per seed term. The length part is at most 4.
      const std::uint64_t score = distinctiveness(refs != nullptr ? refs->size() : 0) + signal_kind_weight(s.kind) +
                                  std::min<std::uint64_t>(s.name.size(), 24) * 43 / 256 + 12 * m + seed.score +
                                  5 * seed.term_count;
      auto [it, fresh] = signals.try_emplace(s.name, score);
      // A name declared in several seeds keeps its best score rather than a sum.
      if (!fresh) it->second = std::max(it->second, score);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> ranked(signals.begin(), signals.end());
  // The map hands the names over in sorted order and the sort is stable, so equal scores stay in
  // name order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  ranked.resize(std::min<std::size_t>(ranked.size(), limit == 0 ? 1 : std::min<std::uint32_t>(limit, 4)));
  if (ranked.empty()) return std::nullopt;

  AutoDerivedCluster out;
  out.seed_terms = terms;
  for (auto& [name, score] : ranked) out.promoted_signals.push_back(std::move(name));
  for (const SeedFile& seed : seeds) out.seed_files.emplace_back(seed.path);
  return out;
}

}  // namespace tessarin::tools::explore_steps
