/*
 * Decides which paths are tests, noise or out of scope and how much a path match is worth, and
 * keeps the two hit maps of an explore call. The path rules only read their arguments, while the
 * map functions change the caller's maps in place. Symbol hits are keyed by name, kind and path
 * together, file hits by path alone. The flags from noise_flags are what is_noise_result_path
 * later consults.
 */
#include "tools/explore/hits.h"

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "live_index/ranking/noise.h"

namespace tessarin::tools::explore_steps {
namespace {

// Gives the path rules one spelling to test: "Src\Tests\A.rs" becomes "src/tests/a.rs".
std::string normalised(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '\\' ? '/' : text::ascii_lower(c);
  return out;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return s.find(p) != s.npos; });
}

// A path without a dot is looked up whole, as if it were the extension.
std::optional<parsing::LanguageId> language_of_path(std::string_view path) {
  std::size_t dot = path.rfind('.');
  return parsing::language_from_extension(dot == path.npos ? path : path.substr(dot + 1));
}

}  // namespace

// include_noise clears all three flags; the narrower options clear only their own, and tests and
// generated files have none. The values are positional, so they must follow the struct's field
// order.
ExploreNoiseFlags noise_flags(bool include_noise, bool include_vendor, bool include_personal_tooling) {
  return {!include_noise, !(include_noise || include_personal_tooling), !(include_noise || include_vendor)};
}

// Each step mixes in the shifted running seed, so the order of the fields matters and equal
// strings in two fields do not cancel out as under a plain XOR.
std::size_t SymbolHitKeyHash::operator()(const SymbolHitKey& k) const {
  std::hash<std::string> h;
  std::size_t seed = h(k.name);
  seed ^= h(k.kind_label) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.path) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// A tag or the spelling is enough by itself; with null tags only the spelling decides.
bool is_test_path(std::string_view path, const discovery::PathTags* tags) {
  if (tags != nullptr && tags->test) return true;
  const std::string p = normalised(path);
  if (contains_any(p, {"/tests/", "/test/", "/__tests__/"})) return true;
  if (p.size() >= 9 && p.ends_with("/tests.rs")) return true;
  return p.size() >= 8 && (p.ends_with("/test.rs") || p.ends_with("_test.rs") || p.ends_with("_spec.rs"));
}

// The first rule that fits wins, so the order sets the weight: a/docs/examples/b.rs gets 2 for
// docs, not 3 for examples.
std::uint64_t path_weight(std::string_view path, const discovery::PathTags* tags) {
  if (is_test_path(path, tags)) return 2;
  if (tags != nullptr && tags->config_or_doc) return 2;
  const std::string p = normalised(path);
  if (p.size() >= 3 && p.ends_with(".md")) return 2;
  if (contains_any(p, {"/docs/", "/plans/", "/manual/", "changelog", ".planning/", ".auto-claude"})) return 2;
  if (contains_any(p, {"/examples/", "/fixtures/", "/bench/", "/benches/", "/sample/", "/samples/"})) return 3;
  return 8;
}

// `term` must already be lower case, since only the component is folded. For "hits", Hits.rs loses
// its extension and scores 2, while hits.cpp keeps it and scores 1 as a substring. Strength is 1
// even without a match, so test `matched` first.
ComponentMatch match_path_component(std::string_view term, std::string_view component) {
  std::string stem = text::ascii_lower(component);
  if (stem.size() >= 3) {
    std::string_view ext = std::string_view(stem).substr(stem.size() - 3);
    if (ext == ".rs" || ext == ".py" || ext == ".ts" || ext == ".js" || ext == ".go") stem.resize(stem.size() - 3);
  }
  if (stem == term) return {true, 2};
  return {stem.find(term) != std::string::npos, 1};
}

// Tests, generated files and config or docs have no option of their own; only include_noise lets
// them seed.
bool seed_file_excluded(std::string_view path, const discovery::PathTags& tags, bool include_noise, bool include_vendor,
                        bool include_personal_tooling) {
  if (include_noise) return false;
  return is_test_path(path, &tags) || (!include_personal_tooling && live_index::is_tooling_noise_path(path)) ||
         (!include_vendor && tags.vendor) || tags.generated || tags.config_or_doc;
}

// Looking up also inserts: an absent key gets a default entry, so call this only for a symbol that
// is to be recorded.
ExploreSymbolHit& symbol_hit_entry(ExploreSymbolHitMap& hits, std::string_view name, std::string_view kind_label,
                                   std::string_view path) {
  return hits[SymbolHitKey{std::string(name), std::string(kind_label), std::string(path)}];
}

// Scores from different stages add up: a path match of 2, a symbol match of 2 and a text match of
// 3 make 7.
void add_file_hit(ExploreFileHitMap& hits, std::string_view path, std::string_view term, std::uint64_t score) {
  auto it = hits.find(std::string(path));
  if (it == hits.end()) it = hits.emplace(std::string(path), ExploreFileHit{}).first;
  it->second.score += score;
  it->second.matched_terms.emplace(term);
}

bool is_noise_result_path(const ExploreNoiseFlags& flags, const live_index::LiveIndex& index, std::string_view path) {
  // A path the index does not hold counts as noise whatever the flags say, which also makes the
  // file pointer usable below.
  if (index.files.size() == 0) return true;
  const live_index::IndexedFile* file = index.file(path);
  if (file == nullptr) return true;
  if (flags.hide_tests_and_generated && is_test_path(path, &file->path_tags)) return true;
  if (flags.hide_tooling && live_index::is_tooling_noise_path(path)) return true;
  switch (live_index::classify_path_noise(path, nullptr)) {
    // Generated and ignored files share the flag that hides tests.
    case live_index::NoiseClass::Generated:
    case live_index::NoiseClass::Ignored: return flags.hide_tests_and_generated;
    case live_index::NoiseClass::Vendor: return flags.hide_vendored;
    case live_index::NoiseClass::None: break;
  }
  return false;
}

// An entry must pass both tests when both are given. The prefix is compared byte for byte, and
// with a language set, a path whose extension is not recognised is dropped.
void restrict_to_scope(ExploreSymbolHitMap& symbols, ExploreFileHitMap& files,
                       const std::optional<std::string>& path_prefix, std::optional<parsing::LanguageId> language) {
  auto out_of_scope = [&](std::string_view path) {
    if (path_prefix && !path.starts_with(*path_prefix)) return true;
    return language && language_of_path(path) != language;
  };
  std::erase_if(symbols, [&](const auto& e) { return out_of_scope(e.first.path); });
  std::erase_if(files, [&](const auto& e) { return out_of_scope(e.first); });
}

void drop_noise_file_hits(ExploreFileHitMap& files, const ExploreNoiseFlags& flags,
                          const live_index::LiveIndex& index) {
  std::erase_if(files, [&](const auto& e) { return is_noise_result_path(flags, index, e.first); });
}

void restrict_code_lines_to_prefix(std::vector<ExploreCodeLine>& lines, std::string_view path_prefix) {
  std::erase_if(lines, [&](const ExploreCodeLine& l) { return !std::string_view(l.path).starts_with(path_prefix); });
}

}  // namespace tessarin::tools::explore_steps
