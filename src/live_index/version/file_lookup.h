// Lookups of files by path over one held index version: the exact lookup,
// the shortest path under a prefix, the normal form of a caller's path, the
// sorted path list with the load time, and the per-depth symbol listing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

// Byte-exact; callers normalise first.
std::shared_ptr<const IndexedFile> get_file(const LiveIndex& index, const std::string& path);

struct ExactPath {
  std::string path;
};
struct PathPrefix {
  std::string prefix;
};
using FileSelector = std::variant<std::monostate, ExactPath, PathPrefix>;

// A prefix picks the shortest matching path; among equally short ones the
// file map's first, which carries no meaning.
std::shared_ptr<const IndexedFile> resolve_file_selector(const LiveIndex& index, const FileSelector& selector);

// Stable: equal lengths keep their order.
template <typename S>
void sort_paths_by_length(std::vector<S>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const S& a, const S& b) { return std::string_view(a).size() < std::string_view(b).size(); });
}

// Trimmed, "\" as "/", leading "./" removed, then leading and trailing "/".
std::string normalize_index_path(std::string_view text);

struct IndexedPathsSnapshot {
  std::vector<std::string> paths;  // ascending byte order
  std::uint64_t loaded_at_unix = 0;
};
IndexedPathsSnapshot indexed_paths_snapshot(const LiveIndex& index);
// Whole seconds since 1970; 0 before.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

struct SymbolAtDepth {
  std::string name;
  std::string kind;  // display word
  std::uint64_t line_start = 0;  // 1-based
  std::uint64_t line_end = 0;    // 1-based
};

// Walks a file's symbols in stored order.
struct SymbolDepthCursor {
  std::span<const parsing::SymbolRecord> symbols;
  std::size_t next = 0;
};
std::optional<SymbolAtDepth> next_symbol_at_depth(SymbolDepthCursor& cursor, std::uint32_t depth);
void sort_by_line(std::vector<SymbolAtDepth>& rows);

}  // namespace tessarin::live_index
