#include "tools/read/repo_map.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/version/shared_index.h"
#include "tools/render/budget.h"

namespace tessarin::tools::handlers {
namespace {

constexpr std::uint64_t kMapBudgetBytes = 4000;
constexpr std::size_t kKeyTypeLimit = 15;

// Paths that are no plain relative path take no part in the breakdown.
bool outside_breakdown(std::string_view path) {
  return path.find(':') != std::string_view::npos || path.starts_with('/');
}

// The first two folder levels of the path's non-empty components (one for a
// file one level deep), "(root)" for a top-level file. A view into `path`
// when its components there are joined by single slashes; else the joined
// copy is kept in `owned`.
std::string_view directory_key(std::string_view path, std::deque<std::string>& owned) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (start <= path.size() && count < 3) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts[count++] = path.substr(start, end - start);
    start = end + 1;
  }
  if (count <= 1) return "(root)";
  if (count == 2) return parts[0];
  if (parts[1].data() == parts[0].data() + parts[0].size() + 1)
    return {parts[0].data(), parts[0].size() + 1 + parts[1].size()};
  owned.push_back(std::string(parts[0]) + "/" + std::string(parts[1]));
  return owned.back();
}

bool is_key_type(parsing::SymbolKind kind) {
  using K = parsing::SymbolKind;
  return kind == K::Class || kind == K::Struct || kind == K::Enum || kind == K::Interface || kind == K::Trait;
}

// Documentation and third-party folders hold no key types worth a line.
bool key_types_skipped(std::string_view path) {
  return text::ascii_iends_with(path, ".md") || text::ascii_icontains(path, "/docs/") ||
         text::ascii_icontains(path, "vendor/") || text::ascii_icontains(path, "node_modules/");
}

struct KeyType {
  std::string_view kind;
  parsing::Name name;  // its text is looked up only where paths tie
  std::string_view path;
  std::size_t seen = 0;  // visiting order: ties keep it
};

struct DirCounts {
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
};

}  // namespace

std::variant<std::string, HttpStatus> build_repo_map(const SidecarState& state) {
  std::shared_ptr<const live_index::LiveIndex> index =
      state.index ? live_index::load_live_index(*state.index)
                  : std::make_shared<const live_index::LiveIndex>(live_index::new_empty_live_index());

  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::map<std::string_view, std::uint64_t> languages;
  // Keys are views into the index's paths (held by `index`); sorted below.
  std::unordered_map<std::string_view, DirCounts> dirs;
  std::deque<std::string> owned_keys;
  std::vector<KeyType> key_types;
  index->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    ++files;
    symbols += file->symbols.size();
    if (outside_breakdown(path)) return;
    ++languages[parsing::language_variant_name(file->language)];
    DirCounts& d = dirs[directory_key(path, owned_keys)];
    ++d.files;
    d.symbols += file->symbols.size();
    bool skipped_known = false;
    bool skipped = false;
    for (const auto& s : file->symbols) {
      if (s.depth != 0 || !is_key_type(s.kind)) continue;
      if (!skipped_known) {
        skipped = key_types_skipped(path);
        skipped_known = true;
      }
      if (skipped) break;
      key_types.push_back({parsing::symbol_kind_word(s.kind), s.name, path, key_types.size()});
    }
  });

  std::vector<std::string> language_texts;
  for (const auto& [name, count] : languages) language_texts.push_back(fmt::format("{}: {}", name, count));
  std::sort(language_texts.begin(), language_texts.end());

  std::vector<std::pair<std::string_view, DirCounts>> dir_lines(dirs.begin(), dirs.end());
  std::sort(dir_lines.begin(), dir_lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(dir_lines.size() + kKeyTypeLimit + 6);
  lines.push_back(fmt::format("Index: {} files, {} symbols  [{}]", files, symbols, fmt::join(language_texts, ", ")));
  lines.emplace_back();
  for (const auto& [key, d] : dir_lines)
    lines.push_back(fmt::format("  {:<35}  {:>3} files   {:>5} symbols", key, d.files, d.symbols));

  // The first kKeyTypeLimit by path and name, equal ones in visiting order.
  const std::size_t kept = std::min(key_types.size(), kKeyTypeLimit);
  std::partial_sort(key_types.begin(), key_types.begin() + static_cast<std::ptrdiff_t>(kept), key_types.end(),
                    [](const KeyType& a, const KeyType& b) {
                      if (const int c = a.path.compare(b.path); c != 0) return c < 0;
                      if (a.name.id() != b.name.id()) return a.name.view() < b.name.view();
                      return a.seen < b.seen;
                    });
  if (key_types.size() > kKeyTypeLimit) key_types.resize(kKeyTypeLimit);
  if (!key_types.empty()) {
    lines.emplace_back();
    lines.emplace_back("Key types:");
    for (const auto& k : key_types) lines.push_back(fmt::format("  {} {}  ({})", k.kind, k.name.view(), k.path));
    if (key_types.size() == kKeyTypeLimit) lines.emplace_back("  ...");
  }
  return tools::render::join_within_budget(lines, kMapBudgetBytes).first;
}

}  // namespace tessarin::tools::handlers
