/*
 * Keeps an index's file map and the lookup maps derived from it in step: paths by file name, paths
 * by directory, reference positions by name, and trigrams. A bulk load gathers files under a
 * circuit breaker, assembles the maps from the finished file map, then installs them together. A
 * single-file change edits the same maps in place, replacing only the lists it affects. The path
 * lists and reference lists hold views into one shared string per path, the atom, so an atom must
 * outlive each entry that views it.
 */
#include "live_index/store.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "observability/log.h"

namespace tessarin::live_index {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::store";

std::string ascii_lower(std::string_view s) { return ascii_lower_copy(s); }

// Cuts at both slash kinds and skips empty pieces, so "a//b/" gives "a" and "b". The pieces are
// views into the argument, which must outlive them.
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

// The path is stored as a view, so callers pass the atom's text and not a temporary. Each list is
// copied, extended and set back, because find gives read-only access to the held one.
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
  // A key whose last path goes is erased, so these maps don't collect names with empty lists.
  if (list.empty()) {
    map.erase(key);
  } else {
    map.set(key, std::move(list));
  }
}

void remove_refs_of(RefMap& refs, const std::string& name, std::string_view path) {
  const RefList* found = refs.find(name);
  // Checking for the path first avoids copying and resetting a list that wouldn't change.
  if (found == nullptr || found->find(path) == nullptr) return;
  RefList list = *found;
  list.erase(path);
  if (list.empty()) {
    refs.erase(name);
  } else {
    refs.set(name, std::move(list));
  }
}

// A file's reference indices grouped by name, in index order.
std::unordered_map<std::string_view, RefList::Indices> refs_by_name(const IndexedFile& f) {
  // The keys are views of the names inside the record, so the record must stay alive as long as
  // this map is used.
  std::unordered_map<std::string_view, RefList::Indices> out;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) out[f.references[i].name].push_back(i);
  return out;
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
    // Only an exact match of both start and end drops a reference; one that merely lies inside a
    // symbol's bytes is kept.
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
  // The symbols move only now because the loop above reads them. Their order is unchanged, so the
  // stored enclosing indices remain valid.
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

// The last non-empty component in ASCII lower case: "Src/Main.CPP" gives "main.cpp". An empty
// path, or one of separators alone, gives nullopt.
std::optional<std::string> lower_file_name(std::string_view path) {
  const auto comps = split_components(path);
  if (comps.empty()) return std::nullopt;
  return ascii_lower(comps.back());
}

// The last component is left out, and repeats collapse after lowering: "Src/a/src/x.cpp" gives "a"
// and "src". A path thus enters each directory's list once.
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

// An unknown path gives an empty view. Otherwise the view lasts as long as something holds the
// atom.
std::string_view path_atom(const LiveIndex& index, const std::string& path) {
  const auto* atom = index.path_atoms.find(path);
  return atom != nullptr ? std::string_view(**atom) : std::string_view{};
}

void remove_path_entries(LiveIndex& index, const std::string& path) {
  const auto* held = index.files.find(path);
  if (held == nullptr) return;
  // Holding the record here keeps it alive after the map lets go of it; its references tell which
  // name lists to clean.
  const std::shared_ptr<const IndexedFile> old = *held;
  for (const auto& [name, _] : refs_by_name(*old)) remove_refs_of(index.references_by_name, std::string(name), path);
  remove_path_names(index, path);
  index.files.erase(path);
  // The atom goes after the name and reference lists are cleaned, since their entries view its
  // text and are compared during removal.
  index.path_atoms.erase(path);
  if (index.trigrams.path_to_id.contains(path)) {
    remove_file_postings(index.trigrams, path);
    // The id is copied out before its entry is erased, as the reverse map is keyed by it.
    const std::uint64_t id = *index.trigrams.path_to_id.find(path);
    index.trigrams.path_to_id.erase(path);
    index.trigrams.id_to_path.erase(id);
  }
  index.updated_at = std::chrono::system_clock::now();
}

void add_file_derived_entries(LiveIndex& index, std::string path, IndexedFile file) {
  file.relative_path = path;
  add_file_derived_entries(index, path, std::make_shared<const IndexedFile>(std::move(file)));
}

// Adds or replaces one file; the record must not be null and is stored as given, relative_path
// included. The old record is held in a local because its references are still needed to find
// names the new one no longer uses.
void add_file_derived_entries(LiveIndex& index, const std::string& path, std::shared_ptr<const IndexedFile> record) {
  std::shared_ptr<const IndexedFile> old;
  if (const auto* held = index.files.find(path)) old = *held;
  std::shared_ptr<const std::string> atom;
  if (const auto* a = index.path_atoms.find(path)) atom = *a;
  // An existing atom is reused on replacement, so views already held by the lists stay valid.
  if (!atom) {
    atom = std::make_shared<const std::string>(path);
    index.path_atoms.set(path, atom);
  }
  const std::string_view view = *atom;
  auto new_refs = refs_by_name(*record);
  if (old) {
    // The path's name-map entries depend on the path alone and view the
    // atom, which the replacement keeps: only the references change.
    for (const auto& [name, _] : refs_by_name(*old)) {
      if (new_refs.count(name) == 0) remove_refs_of(index.references_by_name, std::string(name), view);
    }
  }
  index.files.set(path, record);
  update_file_trigrams(index.trigrams, path, record->content);
  for (auto& [name, indices] : new_refs) {
    const std::string key(name);
    const RefList* found = index.references_by_name.find(key);
    if (found != nullptr) {
      const RefList::Indices* have = found->find(view);
      // Positions are compared, not just names. Going from references a, b, a to a, b leaves b at
      // {1} and skips it, while a changes from {0, 2} to {0} and is rewritten.
      if (have != nullptr && *have == indices) continue;
    }
    RefList list = found ? *found : RefList{};
    list.set(view, std::move(indices));
    index.references_by_name.set(key, std::move(list));
  }
  if (!old) add_names(index.paths_by_file_name, index.paths_by_dir_component, view);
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
    // The file that trips the breaker is still stored, as are failed ones; only the results after
    // it are dropped.
    files.set(path, std::make_shared<const IndexedFile>(std::move(file)));
    if (trip) {
      breaker.tripped = true;
      log::error(kTarget, circuit_breaker_summary(breaker));
      return;
    }
  }
}

// Each string sits behind its own shared pointer, so moving the atom map later doesn't move the
// text that the views point to.
PathAtoms build_path_atoms(const FileMap& files) {
  PathAtoms atoms;
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>&) {
    atoms.set(path, std::make_shared<const std::string>(path));
  });
  return atoms;
}

std::pair<PathMap, PathMap> build_path_name_maps(const FileMap& files, const PathAtoms& atoms) {
  // Gather per key first, then sort once: one pass, no per-insert copying.
  std::unordered_map<std::string, std::vector<std::string_view>> by_name;
  std::unordered_map<std::string, std::vector<std::string_view>> by_dir;
  files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>&) {
    // Dereferenced unchecked: the atoms must cover every key of the file map.
    const std::string_view path = **atoms.find(key);
    if (auto name = lower_file_name(path)) by_name[std::move(*name)].push_back(path);
    for (std::string& comp : dir_components(path)) by_dir[std::move(comp)].push_back(path);
  });
  auto finish = [](std::unordered_map<std::string, std::vector<std::string_view>>& m) {
    PathMap out;
    for (auto& [key, paths] : m) {
      // from_sorted takes the list as it comes, so order and uniqueness are settled here.
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      out.set(key, PathList::from_sorted(std::move(paths)));
    }
    return out;
  };
  return {finish(by_name), finish(by_dir)};
}

RefMap build_references_by_name(const FileMap& files, const PathAtoms& atoms) {
  // Lists are completed here first, so each name is set in the final map once.
  std::unordered_map<std::string, RefList> gathered;
  files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    const std::string_view path = **atoms.find(key);
    for (auto& [name, indices] : refs_by_name(*f)) gathered[std::string(name)].set(path, std::move(indices));
  });
  RefMap out;
  for (auto& [name, list] : gathered) out.set(name, std::move(list));
  return out;
}

FullBuild assemble_full_build(FileMap files) {
  FullBuild b;
  b.files = std::move(files);
  // Atoms come first, because the name and reference maps built next store views into them.
  b.path_atoms = build_path_atoms(b.files);
  auto [by_name, by_dir] = build_path_name_maps(b.files, b.path_atoms);
  b.paths_by_file_name = std::move(by_name);
  b.paths_by_dir_component = std::move(by_dir);
  b.references_by_name = build_references_by_name(b.files, b.path_atoms);
  b.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    add_file_trigrams(b.trigrams, path, f->content);
  });
  // Runs once, after the last file's trigrams are added.
  finish_bulk_trigrams(b.trigrams);
  return b;
}

// Files, atoms and the maps viewing them must move together; until the last assignment the index
// mixes old and new parts and must not be read. The flags is_empty and updated_at are left to the
// caller.
void install_full_build(LiveIndex& index, FullBuild build) {
  index.files = std::move(build.files);
  index.path_atoms = std::move(build.path_atoms);
  index.references_by_name = std::move(build.references_by_name);
  index.paths_by_file_name = std::move(build.paths_by_file_name);
  index.paths_by_dir_component = std::move(build.paths_by_dir_component);
  index.trigrams = std::move(build.trigrams);
}

// Rebuilds from the file map alone, replacing whatever derived maps were there. The files are
// moved out during the build and come back with the install.
void assemble_derived_maps(LiveIndex& index) { install_full_build(index, assemble_full_build(std::move(index.files))); }

}  // namespace tessarin::live_index
