// The full build's derived maps: every file's contributions to the maps are
// worked out on the pool, bucketed by the shard of each map's trie their key
// falls in; each shard of each map is then merged by one task, visiting the
// files in one fixed order, and the shards are joined. The contributions of
// every map but the definitions' come from one pass over the files and are
// held together until all of those maps are merged; the definitions (and
// their name grams), the trigram index and the sorted paths are made beside
// them, each on a thread of its own drawing on the same pool. The result
// does not depend on how many threads ran it, nor in what order.
#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/release_storage.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/search/name_grams.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_runs.h"
#include "live_index/version/file_entries.h"
#include "live_index/version/index_ref_maps.h"
#include "live_index/version/store.h"
#include "platform/memory.h"

namespace tessarin::live_index {
namespace {

using namespace file_entries;

constexpr std::size_t kShards = RefMap::kShards;

std::size_t shard_of_key(std::string_view key) { return RefMap::shard_of(std::hash<std::string_view>{}(key)); }

// One map's contributions of one file, in shard order.
template <typename Key, typename Value>
struct Bucketed {
  std::vector<std::pair<Key, Value>> items;
  std::array<std::uint32_t, kShards + 1> bounds{};

  template <typename Grouped>
  void fill(Grouped&& grouped) {
    std::array<std::uint32_t, kShards> counts{};
    std::vector<std::uint8_t> shard;
    shard.reserve(grouped.size());
    for (const auto& [k, _] : grouped) {
      shard.push_back(static_cast<std::uint8_t>(shard_of_key(k)));
      ++counts[shard.back()];
    }
    for (std::size_t s = 0; s < kShards; ++s) bounds[s + 1] = bounds[s] + counts[s];
    std::array<std::uint32_t, kShards> at{};
    std::copy(bounds.begin(), bounds.end() - 1, at.begin());
    items.resize(grouped.size());
    std::size_t i = 0;
    for (auto& [k, v] : grouped) {
      auto& slot = items[at[shard[i++]]++];
      slot.first = Key(k);
      slot.second = std::move(v);
      // The lists were grown one entry at a time; the map keeps them.
      if constexpr (requires { slot.second.shrink_to_fit(); }) slot.second.shrink_to_fit();
    }
  }
};

using RefBucket = Bucketed<std::string_view, RefList::Indices>;
using AliasBucket = Bucketed<std::string_view, std::vector<std::string>>;
using KeyBucket = Bucketed<std::string, std::vector<std::string>>;
using NameBucket = Bucketed<std::string, std::string_view>;

// `fn` on a thread of its own (right here when none can be started); join()
// waits for it and rethrows what it threw. Ends with the thread either way.
class Beside {
 public:
  template <typename F>
  explicit Beside(F&& fn) {
    auto run = [this, fn = std::forward<F>(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::jthread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  std::exception_ptr failed_;
  std::jthread thread_;
};

// The files in the file map's order, each with its path atom.
struct Inputs {
  std::vector<const IndexedFile*> files;
  std::vector<std::string_view> paths;
  std::size_t size() const { return files.size(); }
};

// `fn(i)` for every file, a run of files to a task: each map walks the files
// once, and one task per file would cost the pool's hand-out per file.
template <typename F>
void for_each_file(const Inputs& in, IndexingPool& pool, F&& fn) {
  constexpr std::size_t kRun = 32;
  pool.parallel_for((in.size() + kRun - 1) / kRun, [&](std::size_t r) {
    for (std::size_t i = r * kRun; i < std::min(in.size(), (r + 1) * kRun); ++i) fn(i);
  });
}

// A file's defined name ids, by shard of the definition map.
struct DefinedIds {
  std::vector<std::uint32_t> ids;
  std::array<std::uint32_t, kShards + 1> bounds{};
};

static_assert(DefinitionMap::kShards == kShards);

void bucket_definitions(const IndexedFile& f, DefinedIds& d) {
  d.ids = defined_name_ids(f);
  std::stable_sort(d.ids.begin(), d.ids.end(), [](std::uint32_t a, std::uint32_t b) {
    return DefinitionMap::shard_of(a) < DefinitionMap::shard_of(b);
  });
  std::size_t at = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    while (at < d.ids.size() && DefinitionMap::shard_of(d.ids[at]) == s) ++at;
    d.bounds[s + 1] = static_cast<std::uint32_t>(at);
  }
}

// Flat (name id, file) pairs sorted by id, then path, grouped: no list per
// name while the shard builds.
DefinitionMap::Shard merge_definition_shard(const Inputs& in, const std::vector<DefinedIds>& defined, std::size_t s) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::size_t total = 0;
  for (const DefinedIds& d : defined) total += d.bounds[s + 1] - d.bounds[s];
  pairs.reserve(total);
  for (std::size_t f = 0; f < defined.size(); ++f) {
    const DefinedIds& d = defined[f];
    for (std::uint32_t i = d.bounds[s]; i < d.bounds[s + 1]; ++i) pairs.emplace_back(d.ids[i], static_cast<std::uint32_t>(f));
  }
  std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return in.paths[a.second] < in.paths[b.second];
  });
  std::vector<std::pair<std::uint32_t, DefinitionPaths>> entries;
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    if (j == i + 1) {
      entries.emplace_back(pairs[i].first, DefinitionPaths(in.paths[pairs[i].second]));
    } else {
      paths.clear();
      for (std::size_t k = i; k < j; ++k) paths.push_back(in.paths[pairs[k].second]);
      entries.emplace_back(pairs[i].first, DefinitionPaths(paths));
    }
    i = j;
  }
  common::release_storage(pairs);
  return DefinitionMap::build_shard(std::move(entries));
}

DefinitionMap build_definition_map(const Inputs& in, IndexingPool& pool) {
  std::vector<DefinedIds> defined(in.size());
  for_each_file(in, pool, [&](std::size_t i) { bucket_definitions(*in.files[i], defined[i]); });
  std::vector<DefinitionMap::Shard> shards(kShards);
  pool.parallel_for(kShards, [&](std::size_t s) { shards[s] = merge_definition_shard(in, defined, s); });
  common::release_storage(defined);
  return DefinitionMap::join_shards(std::move(shards));
}

// Merges shard `s` of one map over every file, in file order.
template <typename Map, typename Bucket, typename MakeList>
typename Map::Shard merge_shard(const Inputs& in, std::vector<Bucket>& buckets, std::size_t s, MakeList&& make_list) {
  using Value = decltype(std::declval<Bucket>().items[0].second);
  using Paths = std::vector<std::pair<std::string_view, Value>>;
  std::unordered_map<std::string_view, Paths> acc;
  std::vector<std::string_view> order;
  for (std::size_t f = 0; f < buckets.size(); ++f) {
    Bucket& b = buckets[f];
    for (std::uint32_t i = b.bounds[s]; i < b.bounds[s + 1]; ++i) {
      auto [it, fresh] = acc.try_emplace(std::string_view(b.items[i].first));
      if (fresh) order.push_back(it->first);
      it->second.emplace_back(in.paths[f], std::move(b.items[i].second));
    }
  }
  std::vector<std::pair<std::string, std::invoke_result_t<MakeList, Paths&>>> entries;
  entries.reserve(order.size());
  for (std::string_view key : order) entries.emplace_back(std::string(key), make_list(acc[key]));
  return Map::build_shard(std::move(entries));
}

AliasList alias_list_of(std::vector<std::pair<std::string_view, std::vector<std::string>>>& entries) {
  return AliasList::from_entries(std::move(entries));
}

RefList ref_list_of(std::vector<std::pair<std::string_view, RefList::Indices>>& entries) {
  return RefList::from_entries(std::move(entries));
}

PathList path_list_of(std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.second);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return PathList::from_sorted(std::move(paths));
}

std::vector<std::pair<std::string, std::string_view>> file_name_of(const IndexedFile&, std::string_view path) {
  std::vector<std::pair<std::string, std::string_view>> names;
  if (auto name = lower_file_name(path)) names.emplace_back(std::move(*name), path);
  return names;
}

std::vector<std::pair<std::string, std::string_view>> dirs_of(const IndexedFile&, std::string_view path) {
  std::vector<std::pair<std::string, std::string_view>> dirs;
  for (std::string& d : dir_components(path)) dirs.emplace_back(std::move(d), path);
  return dirs;
}

// The contributions of every map but the definitions', from one pass over
// the files: decoding each file's packed references is the bulk of the
// cost, so they are decoded once, not once per map. Without the reference
// maps, the namespaces are read from the references' rows alone.
struct MapBuckets {
  std::vector<RefBucket> by_name;
  std::vector<RefBucket> by_qualified_name;
  std::vector<RefBucket> by_import_segment;
  std::vector<RefBucket> types;
  std::vector<RefBucket> impls;
  std::vector<KeyBucket> namespaces;
  std::vector<AliasBucket> aliases;
  std::vector<NameBucket> file_names;
  std::vector<NameBucket> dirs;
};

MapBuckets bucket_maps(const Inputs& in, IndexingPool& pool, bool with_ref_maps) {
  MapBuckets b;
  if (with_ref_maps) {
    b.by_name.resize(in.size());
    b.by_qualified_name.resize(in.size());
    b.by_import_segment.resize(in.size());
    b.types.resize(in.size());
    b.impls.resize(in.size());
  }
  b.namespaces.resize(in.size());
  b.aliases.resize(in.size());
  b.file_names.resize(in.size());
  b.dirs.resize(in.size());
  for_each_file(in, pool, [&](std::size_t i) {
    const IndexedFile& f = *in.files[i];
    if (with_ref_maps) {
      ReferenceEntries e = reference_entries(f);
      b.by_name[i].fill(e.by_name);
      b.by_qualified_name[i].fill(e.by_qualified_name);
      b.by_import_segment[i].fill(e.by_import_segment);
      b.namespaces[i].fill(e.namespaces);
      b.types[i].fill(type_definitions_of(f));
      b.impls[i].fill(impl_blocks_of(f));
    } else {
      b.namespaces[i].fill(namespace_entries(f));
    }
    b.aliases[i].fill(aliases_by_target(f));
    b.file_names[i].fill(file_name_of(f, in.paths[i]));
    b.dirs[i].fill(dirs_of(f, in.paths[i]));
  });
  return b;
}

// Each map's shards as they are merged.
struct MapShards {
  std::vector<RefMap::Shard> by_name = std::vector<RefMap::Shard>(kShards);
  std::vector<RefMap::Shard> by_qualified_name = std::vector<RefMap::Shard>(kShards);
  std::vector<RefMap::Shard> by_import_segment = std::vector<RefMap::Shard>(kShards);
  std::vector<RefMap::Shard> types = std::vector<RefMap::Shard>(kShards);
  std::vector<RefMap::Shard> impls = std::vector<RefMap::Shard>(kShards);
  std::vector<AliasMap::Shard> namespaces = std::vector<AliasMap::Shard>(kShards);
  std::vector<AliasMap::Shard> aliases = std::vector<AliasMap::Shard>(kShards);
  std::vector<PathMap::Shard> file_names = std::vector<PathMap::Shard>(kShards);
  std::vector<PathMap::Shard> dirs = std::vector<PathMap::Shard>(kShards);
};

// The merge of shard `s` of one map into `out[s]`: every map's shards are
// handed to the pool at once, so one map's large shard leaves no thread idle.
template <typename Map, typename Bucket, typename MakeList>
std::function<void(std::size_t)> merge_task(const Inputs& in, std::vector<Bucket>& buckets,
                                            std::vector<typename Map::Shard>& out, MakeList make_list) {
  return [&in, &buckets, &out, make_list](std::size_t s) { out[s] = merge_shard<Map>(in, buckets, s, make_list); };
}

// Every derived member of a full build but the file map. The lists view
// `given` atoms when there are any, else new ones. The name grams, when
// asked for, are made as soon as the definition map is: what they allocate
// then sits where the other maps' contributions come and go, not on top of
// the finished build.
FullBuild derive_maps(const FileMap& files, const PathAtoms* given, IndexingPool& pool, bool with_trigrams,
                      bool with_name_grams = false, bool with_ref_maps = true, PhaseLog* phases = nullptr,
                      std::vector<FileTrigramRuns>* given_runs = nullptr) {
  FullBuild b;
  // The file map's order gives the trigram ids.
  std::vector<const std::string*> keys;
  Inputs in;
  keys.reserve(files.size());
  in.files.reserve(files.size());
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    keys.push_back(&path);
    in.files.push_back(f.get());
  });
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms(given ? 0 : in.size());
  std::vector<FileTrigramRuns> trigram_runs;
  if (given_runs != nullptr) {
    trigram_runs = std::move(*given_runs);
  } else if (with_trigrams) {
    trigram_runs.resize(in.size());
  }
  in.paths.resize(in.size());
  pool.parallel_for(in.size(), [&](std::size_t i) {
    const std::string& key = *keys[i];
    if (given) {
      in.paths[i] = **given->find(key);
    } else {
      atoms[i] = {key, std::make_shared<const std::string>(key)};
      in.paths[i] = *atoms[i].second;
    }
    if (with_trigrams && given_runs == nullptr)
      trigram_runs[i] = FileTrigramRuns::of(extract_lowered_trigrams(in.files[i]->content).keys());
  });
  common::release_storage(keys);
  if (with_trigrams && given_runs == nullptr) release_kept_trigram_tables();
  mark_phase(phases, "inputs");
  // The trigram index is merged on a thread of its own beside the maps: each
  // side's steps leave threads idle at their ends (a large range, a large
  // shard, a step on one thread), which the other side's items fill. Its
  // runs are freed into the pool threads' arenas, which the maps do not draw
  // from evenly: handed back as soon as the merge is done, they leave the
  // peak instead of sitting under it.
  std::optional<Beside> trigram_side;
  if (with_trigrams) {
    trigram_side.emplace([&] {
      b.trigrams = build_trigram_index(in.paths, std::move(trigram_runs), pool);
      platform::release_free_memory();
    });
  }
  if (given) {
    b.path_atoms = *given;
  } else {
    b.path_atoms = PathAtoms::from_entries(std::move(atoms));
  }
  // A sort on one thread: it too runs beside the maps.
  Beside sorted_side([&] { b.sorted_paths = build_sorted_paths(b.path_atoms); });
  mark_phase(phases, "path_atoms");

  // The definitions and their name grams, one step after the other, beside
  // the other maps.
  Beside definitions_side([&] {
    ScopedIndexingPool same(pool);
    b.definitions_by_name = build_definition_map(in, pool);
    if (with_name_grams) search::prepare_name_grams(b.definitions_by_name);
  });
  {
    MapBuckets buckets = bucket_maps(in, pool, with_ref_maps);
    mark_phase(phases, "map_buckets");
    MapShards shards;
    std::vector<std::function<void(std::size_t)>> merges;
    if (with_ref_maps) {
      merges.push_back(merge_task<RefMap>(in, buckets.by_name, shards.by_name, ref_list_of));
      merges.push_back(merge_task<RefMap>(in, buckets.by_qualified_name, shards.by_qualified_name, ref_list_of));
      merges.push_back(merge_task<RefMap>(in, buckets.by_import_segment, shards.by_import_segment, ref_list_of));
      merges.push_back(merge_task<RefMap>(in, buckets.types, shards.types, ref_list_of));
      merges.push_back(merge_task<RefMap>(in, buckets.impls, shards.impls, ref_list_of));
    }
    merges.push_back(merge_task<AliasMap>(in, buckets.namespaces, shards.namespaces, alias_list_of));
    merges.push_back(merge_task<AliasMap>(in, buckets.aliases, shards.aliases, alias_list_of));
    merges.push_back(merge_task<PathMap>(in, buckets.file_names, shards.file_names, path_list_of));
    merges.push_back(merge_task<PathMap>(in, buckets.dirs, shards.dirs, path_list_of));
    pool.parallel_for(merges.size() * kShards, [&](std::size_t i) { merges[i / kShards](i % kShards); });
    buckets = MapBuckets{};
    if (with_ref_maps) {
      b.references_by_name = RefMap::join_shards(std::move(shards.by_name));
      b.references_by_qualified_name = RefMap::join_shards(std::move(shards.by_qualified_name));
      b.import_refs_by_segment = RefMap::join_shards(std::move(shards.by_import_segment));
      b.type_definitions_by_name = RefMap::join_shards(std::move(shards.types));
      b.impl_blocks_by_type = RefMap::join_shards(std::move(shards.impls));
    }
    b.namespace_members = AliasMap::join_shards(std::move(shards.namespaces));
    b.import_aliases_by_target = AliasMap::join_shards(std::move(shards.aliases));
    b.paths_by_file_name = PathMap::join_shards(std::move(shards.file_names));
    b.paths_by_dir_component = PathMap::join_shards(std::move(shards.dirs));
  }
  mark_phase(phases, "maps");
  definitions_side.join();
  mark_phase(phases, "definitions_wait");
  sorted_side.join();
  if (trigram_side) trigram_side->join();
  mark_phase(phases, "trigrams_wait");
  return b;
}

FullBuild full_build(FileMap files, IndexingPool& pool, bool with_name_grams, PhaseLog* phases = nullptr,
                     std::vector<FileTrigramRuns>* runs = nullptr) {
  FullBuild b = derive_maps(files, nullptr, pool, true, with_name_grams, true, phases, runs);
  mark_phase(phases, "derive_end");
  b.files = std::move(files);
  return b;
}

}  // namespace

// Its callers (the load, the rebuild, the restore) want the name grams
// next: made here, they are ready when those callers ask for them.
FullBuild assemble_full_build(FileMap files) { return full_build(std::move(files), indexing_pool(), true); }

FullBuild assemble_full_build(FileMap files, std::vector<FileTrigramRuns> runs, PhaseLog* phases) {
  if (runs.size() != files.size()) throw std::logic_error("one trigram run a file is needed");
  return full_build(std::move(files), indexing_pool(), true, phases, &runs);
}

FullBuild assemble_full_build(FileMap files, IndexingPool& pool) { return full_build(std::move(files), pool, false); }

FullBuild assemble_full_build(FileMap files, TrigramIndex trigrams) {
  FullBuild b = derive_maps(files, nullptr, indexing_pool(), false, true);
  b.files = std::move(files);
  b.trigrams = std::move(trigrams);
  return b;
}

namespace {

void take_ref_maps(FullBuild& b, IndexRefMaps ref_maps) {
  b.references_by_name = std::move(ref_maps.references_by_name);
  b.references_by_qualified_name = std::move(ref_maps.references_by_qualified_name);
  b.import_refs_by_segment = std::move(ref_maps.import_refs_by_segment);
  b.type_definitions_by_name = std::move(ref_maps.type_definitions_by_name);
  b.impl_blocks_by_type = std::move(ref_maps.impl_blocks_by_type);
}

}  // namespace

FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              IndexRefMaps ref_maps, PhaseLog* phases) {
  FullBuild b = derive_maps(files, &atoms, indexing_pool(), !trigrams, true, false, phases);
  b.files = std::move(files);
  if (trigrams) b.trigrams = std::move(*trigrams);
  take_ref_maps(b, std::move(ref_maps));
  return b;
}

FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              const std::function<IndexRefMaps()>& make_ref_maps, PhaseLog* phases) {
  std::optional<IndexRefMaps> ref_maps;
  std::exception_ptr failed;
  FullBuild b;
  {
    // The pool the caller sees (a rebuild's own) serves both sides.
    IndexingPool& pool = indexing_pool();
    std::jthread beside([&] {
      ScopedIndexingPool same(pool);
      try {
        ref_maps = make_ref_maps();
      } catch (...) {
        failed = std::current_exception();
      }
    });
    b = derive_maps(files, &atoms, pool, !trigrams, true, false, phases);
  }
  if (failed) std::rethrow_exception(failed);
  b.files = std::move(files);
  if (trigrams) b.trigrams = std::move(*trigrams);
  take_ref_maps(b, std::move(*ref_maps));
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

std::pair<PathMap, PathMap> build_path_name_maps(const FileMap& files, const PathAtoms& atoms) {
  FullBuild b = derive_maps(files, &atoms, indexing_pool(), false);
  return {std::move(b.paths_by_file_name), std::move(b.paths_by_dir_component)};
}

PathList build_sorted_paths(const PathAtoms& atoms) {
  std::vector<std::string_view> paths;
  paths.reserve(atoms.size());
  atoms.for_each([&](const std::string&, const std::shared_ptr<const std::string>& atom) { paths.push_back(*atom); });
  std::sort(paths.begin(), paths.end());
  return PathList::from_sorted(std::move(paths));
}

RefMap build_references_by_name(const FileMap& files, const PathAtoms& atoms) {
  return build_reference_maps(files, atoms).by_name;
}

ReferenceMaps build_reference_maps(const FileMap& files, const PathAtoms& atoms) {
  FullBuild b = derive_maps(files, &atoms, indexing_pool(), false);
  return ReferenceMaps{std::move(b.references_by_name),     std::move(b.references_by_qualified_name),
                       std::move(b.import_aliases_by_target), std::move(b.import_refs_by_segment),
                       std::move(b.namespace_members),       std::move(b.type_definitions_by_name),
                       std::move(b.impl_blocks_by_type)};
}

}  // namespace tessarin::live_index
