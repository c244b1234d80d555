// Where explore collects what it finds, how it classes a path, and the
// filters each stage applies under the call's flags.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "live_index/version/store.h"
#include "parsing/model.h"
#include "tools/explore/records.h"

namespace tessarin::tools::explore_steps {

struct ExploreNoiseFlags {
  bool hide_tests_and_generated = true;
  bool hide_tooling = true;
  bool hide_vendored = true;
};

ExploreNoiseFlags noise_flags(bool include_noise, bool include_vendor, bool include_personal_tooling);

struct SymbolHitKey {
  std::string name;
  std::string kind_label;
  std::string path;
  bool operator==(const SymbolHitKey&) const = default;
};
struct SymbolHitKeyHash {
  std::size_t operator()(const SymbolHitKey& k) const;
};

struct ExploreSymbolHit {
  std::set<std::string> matched_terms;
  std::uint64_t hits = 0;
};
using ExploreSymbolHitMap = std::unordered_map<SymbolHitKey, ExploreSymbolHit, SymbolHitKeyHash>;

struct ExploreFileHit {
  std::set<std::string> matched_terms;
  std::uint64_t score = 0;
};
using ExploreFileHitMap = std::unordered_map<std::string, ExploreFileHit>;

bool is_test_path(std::string_view path, const discovery::PathTags* tags);
// 2 for tests and documentation, 3 for examples and fixtures, else 8.
std::uint64_t path_weight(std::string_view path, const discovery::PathTags* tags);

struct ComponentMatch {
  bool matched = false;
  std::uint64_t strength = 1;  // 2 when the stem equals the term
  bool operator==(const ComponentMatch&) const = default;
};
// `term` is lower-case already.
ComponentMatch match_path_component(std::string_view term, std::string_view component);

// True when the path-term stage passes over the file.
bool seed_file_excluded(std::string_view path, const discovery::PathTags& tags, bool include_noise, bool include_vendor,
                        bool include_personal_tooling);

ExploreSymbolHit& symbol_hit_entry(ExploreSymbolHitMap& hits, std::string_view name, std::string_view kind_label,
                                   std::string_view path);
void add_file_hit(ExploreFileHitMap& hits, std::string_view path, std::string_view term, std::uint64_t score);

bool is_noise_result_path(const ExploreNoiseFlags& flags, const live_index::LiveIndex& index, std::string_view path);

// Out of scope: not under the prefix (plain bytes), or not of the language
// that the path's extension names.
void restrict_to_scope(ExploreSymbolHitMap& symbols, ExploreFileHitMap& files,
                       const std::optional<std::string>& path_prefix, std::optional<parsing::LanguageId> language);
void drop_noise_file_hits(ExploreFileHitMap& files, const ExploreNoiseFlags& flags,
                          const live_index::LiveIndex& index);
void restrict_code_lines_to_prefix(std::vector<ExploreCodeLine>& lines, std::string_view path_prefix);

}  // namespace tessarin::tools::explore_steps
