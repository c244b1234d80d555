#include "live_index/store.h"

#include <algorithm>
#include <set>

#include "observability/log.h"

namespace tessarin::live_index {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::store";

std::string ascii_lower(std::string_view s) { return ascii_lower_copy(s); }

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void add_names(PathMap& by_name, PathMap& by_dir, std::string_view path) {
  if (auto name = lower_file_name(path)) {
    PathList list = by_name.find(*name) ? *by_name.find(*name) : PathList{};
    insert_sorted_path(list, path);
    by_name.set(std::move(*name), std::move(list));
  }
  for (std::string& comp : dir_components(path)) {
    PathList list = by_dir.find(comp) ? *by_dir.find(comp) : PathList{};
    insert_sorted_path(list, path);
    by_dir.set(std::move(comp), std::move(list));
  }
}

void remove_name(PathMap& map, const std::string& key, std::string_view path) {
  const PathList* found = map.find(key);
  if (found == nullptr) return;
  PathList list = *found;
  remove_sorted_path(list, path);
  if (list.empty()) {
    map.erase(key);
  } else {
    map.set(key, std::move(list));
  }
}

void remove_refs_of(RefMap& refs, const std::string& name, std::string_view path) {
  const RefList* found = refs.find(name);
  if (found == nullptr) return;
  RefList list = *found;
  if (list.erase_range(RefEntry{path, 0}, RefEntry{path, UINT32_MAX}) == 0) return;
  if (list.empty()) {
    refs.erase(name);
  } else {
    refs.set(name, std::move(list));
  }
}

}  // namespace

std::string_view index_load_source_word(IndexLoadSource source) {
  switch (source) {
    case IndexLoadSource::EmptyBootstrap: return "empty_bootstrap";
    case IndexLoadSource::FreshLoad: return "fresh_load";
    case IndexLoadSource::SnapshotRestore: return "snapshot_restore";
  }
  return "";
}

IndexedFile build_indexed_file(FileIndexResult result, std::string content) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> symbol_ranges;
  for (const auto& s : result.symbols) symbol_ranges.emplace(s.byte_start, s.byte_end);
  std::vector<parsing::ReferenceRecord> kept;
  kept.reserve(result.references.size());
  for (auto& r : result.references) {
    if (symbol_ranges.count({r.byte_start, r.byte_end}) != 0) continue;
    if (!r.enclosing_symbol) {
      std::optional<std::uint32_t> best;
      for (std::uint32_t i = 0; i < result.symbols.size(); ++i) {
        const auto& s = result.symbols[i];
        if (s.line_start <= r.line_start && s.line_end >= r.line_start) {
          if (!best || s.line_start > result.symbols[*best].line_start) best = i;
        }
      }
      r.enclosing_symbol = best;
    }
    kept.push_back(std::move(r));
  }
  IndexedFile f;
  f.relative_path = std::move(result.relative_path);
  f.language = result.language;
  f.path_tags = result.path_tags;
  f.content_hash = std::move(result.content_hash);
  f.size = result.size;
  f.symbols = std::move(result.symbols);
  f.references = std::move(kept);
  f.import_aliases = std::move(result.import_aliases);
  f.parse_status = std::move(result.parse_status);
  f.diagnostic = std::move(result.diagnostic);
  f.content = std::move(content);
  f.mtime = 0;
  return f;
}

LiveIndex new_empty_live_index() { return LiveIndex{}; }

LiveIndex clone_live_index(const LiveIndex& index) {
  // Every member shares its nodes with the origin; the breaker's copy takes
  // the origin's list lock.
  return index;
}

void insert_sorted_path(PathList& list, std::string_view path) { list.insert(path); }
void remove_sorted_path(PathList& list, std::string_view path) { list.erase(path); }

std::optional<std::string> lower_file_name(std::string_view path) {
  const auto comps = split_components(path);
  if (comps.empty()) return std::nullopt;
  return ascii_lower(comps.back());
}

std::vector<std::string> dir_components(std::string_view path) {
  const auto comps = split_components(path);
  std::vector<std::string> out;
  if (comps.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) out.push_back(ascii_lower(comps[i]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void remove_path_names(LiveIndex& index, const std::string& path) {
  if (auto name = lower_file_name(path)) remove_name(index.paths_by_file_name, *name, path);
  for (const std::string& comp : dir_components(path)) remove_name(index.paths_by_dir_component, comp, path);
}

void remove_path_entries(LiveIndex& index, const std::string& path) {
  const auto* held = index.files.find(path);
  if (held == nullptr) return;
  // Keep the record alive until every view of its path is gone.
  const std::shared_ptr<const IndexedFile> old = *held;
  for (const auto& r : old->references) remove_refs_of(index.references_by_name, r.name, old->relative_path);
  remove_path_names(index, path);
  index.files.erase(path);
  if (index.trigrams.path_to_id.contains(path)) {
    remove_file_postings(index.trigrams, path);
    const std::uint64_t id = *index.trigrams.path_to_id.find(path);
    index.trigrams.path_to_id.erase(path);
    index.trigrams.id_to_path.erase(id);
  }
  index.updated_at = std::chrono::system_clock::now();
}

void add_file_derived_entries(LiveIndex& index, std::string path, IndexedFile file) {
  // List entries view the record's own path, so it must be the key.
  file.relative_path = path;
  auto record = std::make_shared<const IndexedFile>(std::move(file));
  std::shared_ptr<const IndexedFile> old;
  if (const auto* held = index.files.find(path)) old = *held;
  if (old) {
    remove_path_names(index, path);
    for (const auto& r : old->references) remove_refs_of(index.references_by_name, r.name, path);
  }
  index.files.set(path, record);
  update_file_trigrams(index.trigrams, path, record->content);
  const std::string_view view = record->relative_path;
  // Appends of one name come in index order, so one list update per name.
  for (std::uint32_t i = 0; i < record->references.size(); ++i) {
    const std::string& name = record->references[i].name;
    const RefList* found = index.references_by_name.find(name);
    RefList list = found ? *found : RefList{};
    list.insert(RefEntry{view, i});
    index.references_by_name.set(name, std::move(list));
  }
  add_names(index.paths_by_file_name, index.paths_by_dir_component, view);
  index.is_empty = false;
  index.updated_at = std::chrono::system_clock::now();
}

void fill_file_map_with_breaker(std::vector<std::pair<std::string, IndexedFile>> results, CircuitBreaker& breaker,
                                FileMap& files) {
  for (auto& [path, file] : results) {
    if (file.parse_status.state == ParseState::Failed) {
      record_breaker_failure(breaker, path, file.parse_status.message);
    } else {
      count_breaker_file(breaker);
    }
    file.relative_path = path;
    const bool trip = breaker_should_trip(breaker);
    files.set(path, std::make_shared<const IndexedFile>(std::move(file)));
    if (trip) {
      breaker.tripped = true;
      log::error(kTarget, circuit_breaker_summary(breaker));
      return;
    }
  }
}

std::pair<PathMap, PathMap> build_path_name_maps(const FileMap& files) {
  // Gather per key first, then sort once: one pass, no per-insert copying.
  std::unordered_map<std::string, std::vector<std::string_view>> by_name;
  std::unordered_map<std::string, std::vector<std::string_view>> by_dir;
  files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    const std::string_view path = f->relative_path;
    if (auto name = lower_file_name(path)) by_name[std::move(*name)].push_back(path);
    for (std::string& comp : dir_components(path)) by_dir[std::move(comp)].push_back(path);
  });
  auto finish = [](std::unordered_map<std::string, std::vector<std::string_view>>& m) {
    PathMap out;
    for (auto& [key, paths] : m) {
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      out.set(key, PathList::from_sorted(std::move(paths)));
    }
    return out;
  };
  return {finish(by_name), finish(by_dir)};
}

RefMap build_references_by_name(const FileMap& files) {
  std::unordered_map<std::string, std::vector<RefEntry>> gathered;
  files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    for (std::uint32_t i = 0; i < f->references.size(); ++i) {
      gathered[f->references[i].name].push_back(RefEntry{f->relative_path, i});
    }
  });
  RefMap out;
  for (auto& [name, entries] : gathered) {
    std::sort(entries.begin(), entries.end(), RefEntryLess{});
    out.set(name, RefList::from_sorted(std::move(entries)));
  }
  return out;
}

void assemble_derived_maps(LiveIndex& index) {
  auto [by_name, by_dir] = build_path_name_maps(index.files);
  index.paths_by_file_name = std::move(by_name);
  index.paths_by_dir_component = std::move(by_dir);
  index.references_by_name = build_references_by_name(index.files);
  index.trigrams = new_derived_maps();
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    add_file_trigrams(index.trigrams, path, f->content);
  });
  finish_bulk_trigrams(index.trigrams);
}

}  // namespace tessarin::live_index
