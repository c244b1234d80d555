/*
 * Answers path and symbol questions from one index version without changing it. File lookups hand
 * out shared ownership of a record, so it outlives the version it came from. Callers pass a path
 * through normalize_index_path first, since the lookups compare bytes; symbol rows come one at a
 * time through a cursor the caller keeps.
 */
#include "live_index/version/file_lookup.h"

#include <chrono>

#include "common/text.h"

namespace tessarin::live_index {

std::shared_ptr<const IndexedFile> get_file(const LiveIndex& index, const std::string& path) {
  const auto* f = index.files.find(path);
  return f != nullptr ? *f : nullptr;
}

std::shared_ptr<const IndexedFile> resolve_file_selector(const LiveIndex& index, const FileSelector& selector) {
  if (const auto* exact = std::get_if<ExactPath>(&selector)) return get_file(index, exact->path);
  const auto* prefix = std::get_if<PathPrefix>(&selector);
  // Neither alternative is set (monostate): nothing is selected.
  if (prefix == nullptr) return nullptr;
  // The first of the shortest keys, as a stable length sort would give.
  const std::string* best = nullptr;
  const std::shared_ptr<const IndexedFile>* best_file = nullptr;
  index.files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    if (!key.starts_with(prefix->prefix)) return;
    // Strictly shorter, so the first key met wins a tie: of "src/ab" then "src/cd" under "src/",
    // the former stays.
    if (best == nullptr || key.size() < best->size()) {
      best = &key;
      best_file = &f;
    }
  });
  return best_file != nullptr ? *best_file : nullptr;
}

std::string normalize_index_path(std::string_view text) {
  std::string out(text::trim(text));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // " .\src\a.cpp/ " is "./src/a.cpp/" by now; from moves to 2, to drops the last slash, and
  // "src/a.cpp" is left. Text of only "./" or slashes gives an empty string.
  std::size_t from = 0;
  while (out.compare(from, 2, "./") == 0) from += 2;
  std::size_t to = out.size();
  while (from < to && out[from] == '/') ++from;
  while (to > from && out[to - 1] == '/') --to;
  return out.substr(from, to - from);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

IndexedPathsSnapshot indexed_paths_snapshot(const LiveIndex& index) {
  // Sorting views moves less than sorting the copies.
  std::vector<std::string_view> keys;
  keys.reserve(index.files.size());
  index.files.for_each(
      [&](const std::string& key, const std::shared_ptr<const IndexedFile>&) { keys.push_back(key); });
  // The views point into the map's own keys; the strings are copied only when assigned below,
  // while the index is still held.
  std::sort(keys.begin(), keys.end());
  IndexedPathsSnapshot out;
  out.paths.assign(keys.begin(), keys.end());
  out.loaded_at_unix = unix_seconds(index.updated_at);
  return out;
}

std::optional<SymbolAtDepth> next_symbol_at_depth(SymbolDepthCursor& cursor, std::uint32_t depth) {
  while (cursor.next < cursor.symbols.size()) {
    // Advances before the depth test, so a skipped symbol is not seen again and the next call
    // resumes behind the one returned.
    const parsing::SymbolRecord& s = cursor.symbols[cursor.next++];
    if (s.depth != depth) continue;
    return SymbolAtDepth{s.name, std::string(parsing::symbol_kind_word(s.kind)), std::uint64_t{s.line_start} + 1,
                         std::uint64_t{s.line_end} + 1};
  }
  return std::nullopt;
}

void sort_by_line(std::vector<SymbolAtDepth>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SymbolAtDepth& a, const SymbolAtDepth& b) { return a.line_start < b.line_start; });
}

}  // namespace tessarin::live_index
