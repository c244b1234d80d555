#include "tools/read/repo_map.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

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

std::string directory_key(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() <= 1) return "(root)";
  std::size_t take = std::min<std::size_t>(parts.size() - 1, 2);
  std::string key(parts[0]);
  for (std::size_t i = 1; i < take; ++i) {
    key += '/';
    key += parts[i];
  }
  return key;
}

bool is_key_type(parsing::SymbolKind kind) {
  using K = parsing::SymbolKind;
  return kind == K::Class || kind == K::Struct || kind == K::Enum || kind == K::Interface || kind == K::Trait;
}

// Documentation and third-party folders hold no key types worth a line.
bool key_types_skipped(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".md") || lower.find("/docs/") != std::string::npos ||
         lower.find("vendor/") != std::string::npos || lower.find("node_modules/") != std::string::npos;
}

struct KeyType {
  std::string_view kind;
  std::string_view name;
  std::string_view path;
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
  std::map<std::string, DirCounts> dirs;  // ordered: the lines go out in key order
  index->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    ++files;
    symbols += file->symbols.size();
    if (outside_breakdown(path)) return;
    ++languages[parsing::language_variant_name(file->language)];
    DirCounts& d = dirs[directory_key(path)];
    ++d.files;
    d.symbols += file->symbols.size();
  });

  std::vector<std::string> language_texts;
  for (const auto& [name, count] : languages) language_texts.push_back(fmt::format("{}: {}", name, count));
  std::sort(language_texts.begin(), language_texts.end());

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Index: {} files, {} symbols  [{}]", files, symbols, fmt::join(language_texts, ", ")));
  lines.emplace_back();
  for (const auto& [key, d] : dirs)
    lines.push_back(fmt::format("  {:<35}  {:>3} files   {:>5} symbols", key, d.files, d.symbols));

  std::vector<KeyType> key_types;
  index->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    if (outside_breakdown(path) || key_types_skipped(path)) return;
    for (const auto& s : file->symbols)
      if (s.depth == 0 && is_key_type(s.kind)) key_types.push_back({parsing::symbol_kind_word(s.kind), s.name, path});
  });
  std::stable_sort(key_types.begin(), key_types.end(), [](const KeyType& a, const KeyType& b) {
    return std::tie(a.path, a.name) < std::tie(b.path, b.name);
  });
  if (key_types.size() > kKeyTypeLimit) key_types.resize(kKeyTypeLimit);
  if (!key_types.empty()) {
    lines.emplace_back();
    lines.emplace_back("Key types:");
    for (const auto& k : key_types) lines.push_back(fmt::format("  {} {}  ({})", k.kind, k.name, k.path));
    if (key_types.size() == kKeyTypeLimit) lines.emplace_back("  ...");
  }
  return tools::render::join_within_budget(lines, kMapBudgetBytes).first;
}

}  // namespace tessarin::tools::handlers
