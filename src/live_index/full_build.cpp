// The full build's derived maps. Every file's contributions are worked out
// on the pool, bucketed by the shard of the map's trie their key falls in;
// each shard of each map is then merged by one task, visiting the files in
// one fixed order, and the shards are joined. The result does not depend on
// how many threads ran it.
#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

#include "live_index/file_entries.h"
#include "live_index/indexing_pool.h"
#include "live_index/store.h"
#include "live_index/trigram_runs.h"

namespace tessarin::live_index {
namespace {

using namespace file_entries;

constexpr std::size_t kShards = RefMap::kShards;

// The alias, namespace and path maps are bucketed by this function too, so they must split keys as
// RefMap does. A string and a string_view of equal text hash alike, so either key type lands in
// the same shard.
std::size_t shard_of_key(std::string_view key) { return RefMap::shard_of(std::hash<std::string_view>{}(key)); }

// One map's contributions of one file, in shard order.
template <typename Key, typename Value>
struct Bucketed {
  // Grouped by shard: those of shard s lie in [bounds[s], bounds[s + 1]).
  std::vector<std::pair<Key, Value>> items;
  std::array<std::uint32_t, kShards + 1> bounds{};

  template <typename Grouped>
  void fill(Grouped&& grouped) {
    // A counting sort in two passes over `grouped`, which must iterate in the same order both
    // times. Counts 2, 0, 1 for the first three shards give bounds 0, 2, 2, 3, so the one item of
    // shard 2 goes to place 2.
    std::array<std::uint32_t, kShards> counts{};
    std::vector<std::uint8_t> shard;
    shard.reserve(grouped.size());
    for (const auto& [k, _] : grouped) {
      // A byte holds the shard number only while kShards is at most 256.
      shard.push_back(static_cast<std::uint8_t>(shard_of_key(k)));
      ++counts[shard.back()];
    }
    for (std::size_t s = 0; s < kShards; ++s) bounds[s + 1] = bounds[s] + counts[s];
    // The next free place of each shard. It is a copy because the merge still needs `bounds` as
    // they are.
    std::array<std::uint32_t, kShards> at{};
    std::copy(bounds.begin(), bounds.end() - 1, at.begin());
    items.resize(grouped.size());
    std::size_t i = 0;
    for (auto& [k, v] : grouped) {
      auto& slot = items[at[shard[i++]]++];
      // A string_view key stays a view, so its text must outlive `grouped` and last until
      // merge_shard copies it.
      slot.first = Key(k);
      slot.second = std::move(v);
    }
  }
};

using RefBucket = Bucketed<std::string_view, RefList::Indices>;
using AliasBucket = Bucketed<std::string_view, std::vector<std::string>>;
using KeyBucket = Bucketed<std::string, std::vector<std::string>>;
using NameBucket = Bucketed<std::string, std::string_view>;

// kRefMaps is the count, and derive_maps numbers the other maps from it upward, so a new reference
// map goes before it.
enum RefMapId { kByName, kByQualified, kBySegment, kTypes, kImpls, kRefMaps };

// One per file: a single task fills it, then the merge tasks read it at the same time, each
// keeping to its own map and shard.
struct FileWork {
  std::string_view path;  // the atom
  std::array<RefBucket, kRefMaps> refs;
  AliasBucket aliases;
  KeyBucket namespaces;
  NameBucket file_names;
  NameBucket dirs;
  std::vector<std::uint32_t> defined;  // name ids, by shard of the definition map
  std::array<std::uint32_t, kShards + 1> defined_bounds{};
  FileTrigramRuns trigrams;
};

// Both kinds of map share the bounds arrays' size and the task numbering in derive_maps.
static_assert(DefinitionMap::kShards == kShards);

void bucket_definitions(const IndexedFile& f, FileWork& w) {
  w.defined = defined_name_ids(f);
  std::stable_sort(w.defined.begin(), w.defined.end(), [](std::uint32_t a, std::uint32_t b) {
    return DefinitionMap::shard_of(a) < DefinitionMap::shard_of(b);
  });
  // One cursor passes over the sorted ids once. Ids in shards 0, 0, 2 give bounds 0, 2, 2, 3; a
  // shard with no ids gets an empty range.
  std::size_t at = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    while (at < w.defined.size() && DefinitionMap::shard_of(w.defined[at]) == s) ++at;
    w.defined_bounds[s + 1] = static_cast<std::uint32_t>(at);
  }
}

// Flat (name id, file) pairs sorted by id, then path, grouped: no list per
// name while the shard builds.
DefinitionMap::Shard merge_definition_shard(const std::vector<FileWork>& work, std::size_t s) {
  // The second number is the file's index in `work`, turned back into a path only when compared or
  // listed.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::size_t total = 0;
  for (const FileWork& w : work) total += w.defined_bounds[s + 1] - w.defined_bounds[s];
  pairs.reserve(total);
  for (std::size_t f = 0; f < work.size(); ++f) {
    const FileWork& w = work[f];
    for (std::uint32_t i = w.defined_bounds[s]; i < w.defined_bounds[s + 1]; ++i)
      pairs.emplace_back(w.defined[i], static_cast<std::uint32_t>(f));
  }
  // `work` follows the file map's order, so files are compared by path, not by index.
  std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return work[a.second].path < work[b.second].path;
  });
  std::vector<std::pair<std::uint32_t, DefinitionPaths>> entries;
  std::vector<std::string_view> paths;
  // Each turn takes the run [i, j) of one id. Pairs (7, 0), (7, 3), (9, 1) give id 7 a list of two
  // paths and id 9 a single path.
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    if (j == i + 1) {
      entries.emplace_back(pairs[i].first, DefinitionPaths(work[pairs[i].second].path));
    } else {
      paths.clear();
      for (std::size_t k = i; k < j; ++k) paths.push_back(work[pairs[k].second].path);
      entries.emplace_back(pairs[i].first, DefinitionPaths(paths));
    }
    i = j;
  }
  pairs = {};
  return DefinitionMap::build_shard(std::move(entries));
}

// Needs w.path set beforehand, as the file name and directory entries are made from it. It writes
// to `w` alone, so files can be derived in parallel.
void derive(const IndexedFile& f, FileWork& w, bool with_trigrams) {
  w.refs[kByName].fill(refs_by_name(f));
  w.refs[kByQualified].fill(refs_by_qualified_name(f));
  w.refs[kBySegment].fill(import_refs_by_segment(f));
  w.refs[kTypes].fill(type_definitions_of(f));
  w.refs[kImpls].fill(impl_blocks_of(f));
  w.aliases.fill(aliases_by_target(f));
  w.namespaces.fill(namespace_entries(f));
  std::vector<std::pair<std::string, std::string_view>> names;
  if (auto name = lower_file_name(w.path)) names.emplace_back(std::move(*name), w.path);
  w.file_names.fill(std::move(names));
  std::vector<std::pair<std::string, std::string_view>> dirs;
  for (std::string& d : dir_components(w.path)) dirs.emplace_back(std::move(d), w.path);
  w.dirs.fill(std::move(dirs));
  bucket_definitions(f, w);
  // Trigrams come from a lower-cased copy; the stored content keeps its case.
  if (with_trigrams) w.trigrams = FileTrigramRuns::of(extract_trigrams(ascii_lower_copy(f.content)).keys());
}

// Merges shard `s` of one map over every file, in file order.
template <typename Map, typename Bucket, typename MakeList>
typename Map::Shard merge_shard(std::vector<FileWork>& work, Bucket& (*bucket)(FileWork&, std::size_t),
                                std::size_t which, std::size_t s, MakeList&& make_list) {
  using Value = decltype(std::declval<Bucket>().items[0].second);
  using Paths = std::vector<std::pair<std::string_view, Value>>;
  // The keys view the bucket items' own keys, so only the items' values may be moved out while
  // this map is in use.
  std::unordered_map<std::string_view, Paths> acc;
  // Keys in order of first appearance. An unordered_map's own order is unspecified and would make
  // the entries' order depend on it.
  std::vector<std::string_view> order;
  for (FileWork& w : work) {
    Bucket& b = bucket(w, which);
    for (std::uint32_t i = b.bounds[s]; i < b.bounds[s + 1]; ++i) {
      auto [it, fresh] = acc.try_emplace(std::string_view(b.items[i].first));
      if (fresh) order.push_back(it->first);
      // Moves the value out of the bucket, so each shard of a map can be merged only once. Tasks
      // for other shards touch other items.
      it->second.emplace_back(w.path, std::move(b.items[i].second));
    }
  }
  std::vector<std::pair<std::string, std::invoke_result_t<MakeList, Paths&>>> entries;
  entries.reserve(order.size());
  // The key becomes an owned string here, since the buckets it views are cleared after the merge.
  for (std::string_view key : order) entries.emplace_back(std::string(key), make_list(acc[key]));
  return Map::build_shard(std::move(entries));
}

// These accessors share one signature so that merge_shard can reach any bucket through a function
// pointer; the maps with a single bucket ignore the number.
RefBucket& refs_bucket(FileWork& w, std::size_t m) { return w.refs[m]; }
AliasBucket& alias_bucket(FileWork& w, std::size_t) { return w.aliases; }
KeyBucket& namespace_bucket(FileWork& w, std::size_t) { return w.namespaces; }
// 0 means file names and 1 directories, matching the m - kRefMaps - 2 passed in derive_maps.
NameBucket& name_bucket(FileWork& w, std::size_t which) { return which == 0 ? w.file_names : w.dirs; }

// Like ref_list_of, empties the list it is given; merge_shard asks for each key's list once.
AliasList alias_list_of(std::vector<std::pair<std::string_view, std::vector<std::string>>>& entries) {
  return AliasList::from_entries(std::move(entries));
}

RefList ref_list_of(std::vector<std::pair<std::string_view, RefList::Indices>>& entries) {
  return RefList::from_entries(std::move(entries));
}

// Entries arrive in file order, while from_sorted needs ascending paths. A path that came more
// than once under a key is kept once.
PathList path_list_of(std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.second);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return PathList::from_sorted(std::move(paths));
}

// Every derived member of a full build but the file map. The lists view
// `given` atoms when there are any, else new ones.
FullBuild derive_maps(const FileMap& files, const PathAtoms* given, IndexingPool& pool, bool with_trigrams) {
  FullBuild b;
  // The file map's order gives the trigram ids.
  std::vector<std::pair<const std::string*, const IndexedFile*>> listed;
  // Holds bare pointers into `files`, which must stay unchanged until the merges are done.
  listed.reserve(files.size());
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    listed.emplace_back(&path, f.get());
  });
  // Sized up front so that each task fills its own slot without a lock; left empty when atoms are
  // given.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms(given ? 0 : listed.size());
  std::vector<FileWork> work(listed.size());
  pool.parallel_for(listed.size(), [&](std::size_t i) {
    const std::string& key = *listed[i].first;
    if (given) {
      // `given` must hold an atom for every path in `files`: the result is dereferenced at once.
      work[i].path = **given->find(key);
    } else {
      atoms[i] = {key, std::make_shared<const std::string>(key)};
      // Views the shared string on the heap, so the view stays good when the pointer later moves
      // into the path atoms.
      work[i].path = *atoms[i].second;
    }
    derive(*listed[i].second, work[i], with_trigrams);
  });

  if (with_trigrams) {
    std::vector<std::string_view> paths;
    paths.reserve(work.size());
    std::vector<FileTrigramRuns> trigram_runs;
    trigram_runs.reserve(work.size());
    // Paths and runs are gathered in the same order, so a position means the same file in both.
    for (FileWork& w : work) {
      paths.push_back(w.path);
      trigram_runs.push_back(std::move(w.trigrams));
    }
    b.trigrams = build_trigram_index(paths, std::move(trigram_runs), pool);
  }
  if (given) {
    // The copied map shares the caller's strings, so views made from either are the same.
    b.path_atoms = *given;
  } else {
    b.path_atoms = PathAtoms::from_entries(std::move(atoms));
  }
  b.sorted_paths = build_sorted_paths(b.path_atoms);

  // Task t merges shard t % kShards of a map; the definition map, whose
  // shards take longest, goes first so that no long shard is left to last.
  constexpr std::size_t kMaps = kRefMaps + 5;
  // One slot for each map and shard: tasks write to separate elements and need no lock.
  std::vector<std::vector<RefMap::Shard>> ref_shards(kRefMaps, std::vector<RefMap::Shard>(kShards));
  std::vector<AliasMap::Shard> alias_shards(kShards), namespace_shards(kShards);
  std::vector<PathMap::Shard> name_shards(kShards), dir_shards(kShards);
  std::vector<DefinitionMap::Shard> definition_shards(kShards);
  pool.parallel_for(kMaps * kShards, [&](std::size_t t) {
    // With five reference maps kMaps is 10. The first kShards tasks get (0 + 9) % 10 = 9, the
    // definition map; the next get 0, names; the last get 8, directories.
    const std::size_t m = (t / kShards + kMaps - 1) % kMaps, s = t % kShards;
    if (m < kRefMaps) {
      ref_shards[m][s] = merge_shard<RefMap>(work, refs_bucket, m, s, ref_list_of);
    } else if (m == kRefMaps) {
      alias_shards[s] = merge_shard<AliasMap>(work, alias_bucket, 0, s, alias_list_of);
    } else if (m == kRefMaps + 1) {
      namespace_shards[s] = merge_shard<AliasMap>(work, namespace_bucket, 0, s, alias_list_of);
    } else if (m == kRefMaps + 4) {
      definition_shards[s] = merge_definition_shard(work, s);
    } else {
      // Only kRefMaps + 2 and kRefMaps + 3 reach here: file names, then directories.
      auto& out = m == kRefMaps + 2 ? name_shards : dir_shards;
      out[s] = merge_shard<PathMap>(work, name_bucket, m - kRefMaps - 2, s, path_list_of);
    }
  });
  // The shards own their keys by now and the paths view the atoms held in `b`, so the per-file
  // buckets can go before the joins.
  work.clear();
  b.references_by_name = RefMap::join_shards(std::move(ref_shards[kByName]));
  b.references_by_qualified_name = RefMap::join_shards(std::move(ref_shards[kByQualified]));
  b.import_refs_by_segment = RefMap::join_shards(std::move(ref_shards[kBySegment]));
  b.type_definitions_by_name = RefMap::join_shards(std::move(ref_shards[kTypes]));
  b.impl_blocks_by_type = RefMap::join_shards(std::move(ref_shards[kImpls]));
  b.import_aliases_by_target = AliasMap::join_shards(std::move(alias_shards));
  b.namespace_members = AliasMap::join_shards(std::move(namespace_shards));
  b.paths_by_file_name = PathMap::join_shards(std::move(name_shards));
  b.paths_by_dir_component = PathMap::join_shards(std::move(dir_shards));
  b.definitions_by_name = DefinitionMap::join_shards(std::move(definition_shards));
  return b;
}

}  // namespace

FullBuild assemble_full_build(FileMap files) { return assemble_full_build(std::move(files), indexing_pool()); }

FullBuild assemble_full_build(FileMap files, IndexingPool& pool) {
  // The maps are derived before `files` is moved, since derive_maps reads the records through it.
  FullBuild b = derive_maps(files, nullptr, pool, true);
  b.files = std::move(files);
  return b;
}

PathAtoms build_path_atoms(const FileMap& files) {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms;
  atoms.reserve(files.size());
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>&) {
    atoms.emplace_back(path, std::make_shared<const std::string>(path));
  });
  return PathAtoms::from_entries(std::move(atoms));
}

// Derives the whole set of maps except the trigrams and keeps two. Their lists view `atoms`, whose
// strings must outlive them.
std::pair<PathMap, PathMap> build_path_name_maps(const FileMap& files, const PathAtoms& atoms) {
  FullBuild b = derive_maps(files, &atoms, indexing_pool(), false);
  return {std::move(b.paths_by_file_name), std::move(b.paths_by_dir_component)};
}

PathList build_sorted_paths(const PathAtoms& atoms) {
  std::vector<std::string_view> paths;
  paths.reserve(atoms.size());
  // The view is taken from the atom, not from the map's key, which is a separate string. Paths are
  // distinct as map keys, so no duplicates need removing.
  atoms.for_each([&](const std::string&, const std::shared_ptr<const std::string>& atom) { paths.push_back(*atom); });
  std::sort(paths.begin(), paths.end());
  return PathList::from_sorted(std::move(paths));
}

// Costs as much as build_reference_maps, whose other maps are dropped.
RefMap build_references_by_name(const FileMap& files, const PathAtoms& atoms) {
  return build_reference_maps(files, atoms).by_name;
}

ReferenceMaps build_reference_maps(const FileMap& files, const PathAtoms& atoms) {
  FullBuild b = derive_maps(files, &atoms, indexing_pool(), false);
  // Filled by position, and several fields share a type, so two swapped maps would still compile.
  // Keep this in the order of the struct's fields.
  return ReferenceMaps{std::move(b.references_by_name),     std::move(b.references_by_qualified_name),
                       std::move(b.import_aliases_by_target), std::move(b.import_refs_by_segment),
                       std::move(b.namespace_members),       std::move(b.type_definitions_by_name),
                       std::move(b.impl_blocks_by_type)};
}

}  // namespace tessarin::live_index
