// The full build's derived maps, one map at a time: every file's
// contributions to the map are worked out on the pool, bucketed by the shard
// of the map's trie their key falls in; each shard is then merged by one
// task (a large reference-map shard by several, each taking some of its
// keys), visiting the files in one fixed order, and the shards are joined.
// A map's contributions go before the next map's are made, so the build
// holds one map's worth of them at most; the exceptions are the maps that
// read the references, made from one decode of the rows and so held together
// until each is merged, and the small alias and path maps, made in one pass
// and merged in one chain (a restore makes them beside its definitions).
// The result does not depend on how many threads ran it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The files in the file map's order, each with its path atom.
struct Inputs {
  std::vector<const IndexedFile*> files;
  std::vector<std::string_view> paths;
  // Each path's std::hash, once the reference maps need them.
  std::vector<std::size_t> path_hashes;
  std::size_t size() const { return files.size(); }
};

// Every file of the map and its path, in the map's order (the trigram ids').
void gather_inputs(const FileMap& files, std::vector<const std::string*>& keys, Inputs& in) {
  keys.reserve(files.size());
  in.files.reserve(files.size());
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    keys.push_back(&path);
    in.files.push_back(f.get());
  });
}

// `fn(i)` for every file, a run of files to a task: each map walks the files
// once, and one task per file would cost the pool's hand-out per file.
template <typename F>
void for_each_file(const Inputs& in, IndexingPool& pool, F&& fn) {
  constexpr std::size_t kRun = 32;
  pool.parallel_for((in.size() + kRun - 1) / kRun, [&](std::size_t r) {
    for (std::size_t i = r * kRun; i < std::min(in.size(), (r + 1) * kRun); ++i) fn(i);
  });
}

// Each shard's count of contributions over every file: the shards of a
// map are far from even (a few keys such as `get` or `String` hold many
// files), and handed out largest first they end together.
template <typename Bucket>
std::vector<std::uint64_t> shard_sizes(const std::vector<Bucket>& buckets) {
  std::vector<std::uint64_t> sizes(kShards, 0);
  for (const Bucket& b : buckets)
    for (std::size_t s = 0; s < kShards; ++s) sizes[s] += b.bounds[s + 1] - b.bounds[s];
  return sizes;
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
    for (std::uint32_t i = d.bounds[s]; i < d.bounds[s + 1]; ++i)
      pairs.emplace_back(d.ids[i], static_cast<std::uint32_t>(f));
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
  pool.parallel_for_largest_first(shard_sizes(defined),
                                  [&](std::size_t s) { shards[s] = merge_definition_shard(in, defined, s); });
  common::release_storage(defined);
  return DefinitionMap::join_shards(std::move(shards));
}

// Shard `s` of one map over every file, in file order: part `part` of
// `parts` takes the keys whose hash falls in it (all of them when `parts` is
// 1), each key with the place (file, item) it was first met, so that the
// parts of a shard can be put back in the one order a single pass gives.
template <typename Map, typename Bucket, typename MakeList>
struct ShardPart {
  using Value = std::remove_reference_t<decltype(std::declval<Bucket>().items[0].second)>;
  using Paths = std::vector<std::pair<std::string_view, Value>>;
  // A list that takes its paths' hashes is given them: a path is in many
  // keys' lists, and each list would hash it again.
  static constexpr bool kHashed = std::is_invocable_v<MakeList, Paths&, std::span<const std::size_t>>;
  struct HashedPaths {
    Paths paths;
    std::vector<std::size_t> hashes;  // filled once a list outgrows a leaf
  };
  using Acc = std::conditional_t<kHashed, HashedPaths, Paths>;
  template <bool Hashed, typename = void>
  struct ListOf {
    using type = std::invoke_result_t<MakeList, Paths&>;
  };
  template <typename Unused>
  struct ListOf<true, Unused> {
    using type = std::invoke_result_t<MakeList, Paths&, std::span<const std::size_t>>;
  };
  using List = typename ListOf<kHashed>::type;
  std::vector<std::pair<std::string, List>> entries;
  std::vector<std::uint64_t> first_met;
};

// A map's list of up to this many paths is one leaf and hashes none of them.
inline constexpr std::size_t kUnhashedPaths = 8;

std::size_t part_of_hash(std::size_t hash, std::size_t parts) {
  // The high bits: mixed best, and apart from those std::hash gave the shard.
  return (hash >> 32) % parts;
}

// A key's hash in a shard's merge. Only which keys fall together depends on
// it (the part a key goes to, the table that gathers its files), never the
// order of anything the merge gives, so it need not be std::hash, which
// cost more than the table's other work on the short names most keys are.
std::size_t merge_hash(std::string_view key) {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = kMix ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMix;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// A key with its hash, worked out once for the part it falls in and the
// table that gathers its files.
struct HashedKey {
  std::string_view key;
  std::size_t hash;
  bool operator==(const HashedKey& o) const { return key == o.key; }
};
struct HashOfKey {
  std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
};

template <typename Map, typename Bucket, typename MakeList>
ShardPart<Map, Bucket, MakeList> merge_shard_part(const Inputs& in, std::vector<Bucket>& buckets, std::size_t s,
                                                  std::size_t part, std::size_t parts, MakeList& make_list) {
  using Part = ShardPart<Map, Bucket, MakeList>;
  using Acc = std::unordered_map<HashedKey, typename Part::Acc, HashOfKey>;
  Acc acc;
  std::vector<typename Acc::value_type*> order;
  Part out;
  for (std::size_t f = 0; f < buckets.size(); ++f) {
    Bucket& b = buckets[f];
    for (std::uint32_t i = b.bounds[s]; i < b.bounds[s + 1]; ++i) {
      const std::string_view key(b.items[i].first);
      const std::size_t hash = merge_hash(key);
      if (parts > 1 && part_of_hash(hash, parts) != part) continue;
      auto [it, fresh] = acc.try_emplace(HashedKey{key, hash});
      if (fresh) {
        order.push_back(&*it);
        out.first_met.push_back(std::uint64_t{f} << 32 | i);
      }
      if constexpr (Part::kHashed) {
        auto& [paths, hashes] = it->second;
        paths.emplace_back(in.paths[f], std::move(b.items[i].second));
        if (!hashes.empty()) {
          hashes.push_back(in.path_hashes[f]);
        } else if (paths.size() > kUnhashedPaths) {
          hashes.reserve(paths.size() * 2);
          for (const auto& p : paths) hashes.push_back(std::hash<std::string_view>{}(p.first));
        }
      } else {
        it->second.emplace_back(in.paths[f], std::move(b.items[i].second));
      }
    }
  }
  out.entries.reserve(order.size());
  for (auto* e : order) {
    const std::string_view key = e->first.key;
    if constexpr (Part::kHashed) {
      auto& [paths, hashes] = e->second;
      out.entries.emplace_back(std::string(key), make_list(paths, std::span<const std::size_t>(hashes)));
    } else {
      out.entries.emplace_back(std::string(key), make_list(e->second));
    }
  }
  return out;
}

// A shard from its parts, its keys in the order they were first met.
template <typename Map, typename Part>
typename Map::Shard join_parts(std::vector<Part>& parts) {
  if (parts.size() == 1) return Map::build_shard(std::move(parts[0].entries));
  std::size_t total = 0;
  for (const Part& p : parts) total += p.entries.size();
  std::vector<std::pair<std::string, typename decltype(Part::entries)::value_type::second_type>> entries;
  entries.reserve(total);
  std::vector<std::size_t> at(parts.size(), 0);
  while (entries.size() < total) {
    std::size_t next = parts.size();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (at[p] == parts[p].entries.size()) continue;
      if (next == parts.size() || parts[p].first_met[at[p]] < parts[next].first_met[at[next]]) next = p;
    }
    entries.push_back(std::move(parts[next].entries[at[next]++]));
  }
  for (Part& p : parts) {
    common::release_storage(p.entries);
    common::release_storage(p.first_met);
  }
  return Map::build_shard(std::move(entries));
}

// How many parts each shard's merge is cut into: a shard larger than the
// average (a few keys such as `get` or `String` hold nearly every file)
// would otherwise keep one thread merging it long after the others are
// done. A one-thread pool cuts none.
inline constexpr std::size_t kMaxParts = 8;

std::vector<std::size_t> parts_of_shards(const std::vector<std::uint64_t>& sizes, std::size_t threads) {
  std::vector<std::size_t> parts(sizes.size(), 1);
  if (threads < 2) return parts;
  std::uint64_t total = 0;
  for (std::uint64_t n : sizes) total += n;
  const std::uint64_t average = std::max<std::uint64_t>(1, total / sizes.size());
  for (std::size_t s = 0; s < sizes.size(); ++s)
    parts[s] = static_cast<std::size_t>(std::clamp<std::uint64_t>((sizes[s] + average - 1) / average, 1, kMaxParts));
  return parts;
}

// Merges shard `s` of one map over every file, in file order.
template <typename Map, typename Bucket, typename MakeList>
typename Map::Shard merge_shard(const Inputs& in, std::vector<Bucket>& buckets, std::size_t s, MakeList&& make_list) {
  std::vector<ShardPart<Map, Bucket, std::remove_reference_t<MakeList>>> one;
  one.push_back(merge_shard_part<Map>(in, buckets, s, 0, 1, make_list));
  return join_parts<Map>(one);
}

// One map from every file's contributions, shard by shard. The
// contributions go before the join.
// A shard cut in parts is joined by the thread that merged its last part.
template <typename Map, typename Bucket, typename MakeList>
Map merge_map(const Inputs& in, IndexingPool& pool, std::vector<Bucket>& buckets, MakeList&& make_list) {
  using Part = ShardPart<Map, Bucket, std::remove_reference_t<MakeList>>;
  const std::vector<std::uint64_t> sizes = shard_sizes(buckets);
  const std::vector<std::size_t> parts = parts_of_shards(sizes, pool.thread_count());
  struct Piece {
    std::size_t shard, part;
  };
  std::vector<Piece> pieces;
  std::vector<std::uint64_t> piece_sizes;
  for (std::size_t s = 0; s < kShards; ++s)
    for (std::size_t p = 0; p < parts[s]; ++p) {
      pieces.push_back({s, p});
      piece_sizes.push_back(sizes[s] / parts[s]);
    }
  std::vector<std::vector<Part>> merged(kShards);
  std::vector<std::atomic<std::size_t>> left(kShards);
  for (std::size_t s = 0; s < kShards; ++s) {
    merged[s].resize(parts[s]);
    left[s] = parts[s];
  }
  std::vector<typename Map::Shard> shards(kShards);
  pool.parallel_for_largest_first(piece_sizes, [&](std::size_t k) {
    const auto [s, p] = pieces[k];
    merged[s][p] = merge_shard_part<Map>(in, buckets, s, p, parts[s], make_list);
    if (left[s].fetch_sub(1, std::memory_order_acq_rel) == 1) shards[s] = join_parts<Map>(merged[s]);
  });
  release_on_pool(buckets, pool, [](Bucket& b) { common::release_storage(b.items); });
  return Map::join_shards(std::move(shards));
}

// Several small maps' merges in one hand-out to the pool, map after map: a
// thread done with one map's shards goes on to the next map's instead of
// waiting for that map's last shard, so the maps' tails overlap. Each map's
// contributions go as soon as its last shard is merged, on the thread that
// merged it; the maps are joined once all are merged. The same shards merge
// as one map at a time would. Not for the three large reference maps: side
// by side, their merges raised a Spring load's peak by about 9 MiB.
class MergeChain {
 public:
  template <typename Map, typename Bucket, typename MakeList>
  void add(Map& out, const Inputs& in, std::vector<Bucket>& buckets, MakeList&& make_list) {
    auto shards = std::make_shared<std::vector<typename Map::Shard>>(kShards);
    std::vector<std::size_t> order = largest_first_order(shard_sizes(buckets));
    steps_.push_back(Step{[shards, &in, &buckets, make_list](std::size_t s) {
                            (*shards)[s] = merge_shard<Map>(in, buckets, s, make_list);
                          },
                          [&buckets] { common::release_storage(buckets); },
                          [shards, &out] { out = Map::join_shards(std::move(*shards)); }, std::move(order)});
  }

  void run(IndexingPool& pool) {
    std::vector<std::atomic<std::size_t>> left(steps_.size());
    for (auto& l : left) l = kShards;
    pool.parallel_for(steps_.size() * kShards, [&](std::size_t k) {
      Step& step = steps_[k / kShards];
      step.merge(step.largest_first[k % kShards]);
      if (left[k / kShards].fetch_sub(1) == 1) step.release();
    });
    for (Step& step : steps_) step.join();
    steps_.clear();
  }

 private:
  struct Step {
    std::function<void(std::size_t)> merge;
    std::function<void()> release;
    std::function<void()> join;
    std::vector<std::size_t> largest_first;  // the shards' order, as in merge_map
  };
  std::vector<Step> steps_;
};

// One map: every file's contributions (`contribute(file, path)` gives them
// grouped by key), then its shards.
template <typename Map, typename Bucket, typename Contribute, typename MakeList>
Map build_map(const Inputs& in, IndexingPool& pool, Contribute&& contribute, MakeList&& make_list) {
  std::vector<Bucket> buckets(in.size());
  for_each_file(in, pool, [&](std::size_t i) { buckets[i].fill(contribute(*in.files[i], in.paths[i])); });
  return merge_map<Map>(in, pool, buckets, make_list);
}

AliasList alias_list_of(std::vector<std::pair<std::string_view, std::vector<std::string>>>& entries,
                        std::span<const std::size_t> hashes) {
  return AliasList::from_entries(std::move(entries), hashes);
}

RefList ref_list_of(std::vector<std::pair<std::string_view, RefList::Indices>>& entries,
                    std::span<const std::size_t> hashes) {
  return RefList::from_entries(std::move(entries), hashes);
}

PathList path_list_of(std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.second);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return PathList::from_sorted(std::move(paths));
}

// The contributions of every map that reads the references, from one pass
// over each file's packed rows: decoding them is the bulk of the cost, so
// they are decoded once, not once per map. The small symbol maps' come in
// the same pass. Each map's share is released as soon as that map is merged.
struct ReferenceBuckets {
  std::vector<RefBucket> by_name;
  std::vector<RefBucket> by_qualified_name;
  std::vector<RefBucket> by_import_segment;
  std::vector<KeyBucket> namespaces;
  std::vector<RefBucket> type_definitions;
  std::vector<RefBucket> impl_blocks;
};

ReferenceBuckets bucket_references(const Inputs& in, IndexingPool& pool) {
  ReferenceBuckets b;
  b.by_name.resize(in.size());
  b.by_qualified_name.resize(in.size());
  b.by_import_segment.resize(in.size());
  b.namespaces.resize(in.size());
  b.type_definitions.resize(in.size());
  b.impl_blocks.resize(in.size());
  for_each_file(in, pool, [&](std::size_t i) {
    const IndexedFile& f = *in.files[i];
    ReferenceEntries e = reference_entries(f);
    b.by_name[i].fill(e.by_name);
    b.by_qualified_name[i].fill(e.by_qualified_name);
    b.by_import_segment[i].fill(e.by_import_segment);
    b.namespaces[i].fill(e.namespaces);
    b.type_definitions[i].fill(type_definitions_of(f));
    b.impl_blocks[i].fill(impl_blocks_of(f));
  });
  return b;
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

// The import alias and path maps, and the namespace map unless the
// reference maps' pass made it (`namespaces_made`).
void build_alias_and_path_maps(const Inputs& in, IndexingPool& pool, FullBuild& b, bool namespaces_made,
                               PhaseLog* phases = nullptr) {
  if (!namespaces_made)
    b.namespace_members = build_map<AliasMap, KeyBucket>(
        in, pool, [](const IndexedFile& f, std::string_view) { return namespace_entries(f); }, alias_list_of);
  // The three small maps' contributions in one pass, their merges in one chain.
  std::vector<AliasBucket> aliases(in.size());
  std::vector<NameBucket> file_names(in.size()), dirs(in.size());
  for_each_file(in, pool, [&](std::size_t i) {
    const IndexedFile& f = *in.files[i];
    aliases[i].fill(aliases_by_target(f));
    file_names[i].fill(file_name_of(f, in.paths[i]));
    dirs[i].fill(dirs_of(f, in.paths[i]));
  });
  MergeChain chain;
  chain.add(b.import_aliases_by_target, in, aliases, alias_list_of);
  chain.add(b.paths_by_file_name, in, file_names, path_list_of);
  chain.add(b.paths_by_dir_component, in, dirs, path_list_of);
  chain.run(pool);
  mark_phase(phases, "alias_and_path_maps");
}

// `in.paths` (sized) from atoms of the same keys as `keys`: given atoms,
// put in the same order, iterate as the file map does, so each is matched
// by a compare and looked up only where the two differ (a pool job for the
// look-ups waited behind the steps that hold the pool during a restore).
void match_given_atoms(Inputs& in, const std::vector<const std::string*>& keys, const PathAtoms& given) {
  std::size_t at = 0;
  given.for_each([&](const std::string& key, const std::shared_ptr<const std::string>& atom) {
    if (at < keys.size() && *keys[at] == key) in.paths[at] = *atom;
    ++at;
  });
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in.paths[i].data() == nullptr) in.paths[i] = **given.find(*keys[i]);
}

// Every derived member of a full build but the file map. The lists view
// `given` atoms when there are any, else new ones. The name grams, when
// asked for, are made as soon as the definition map is: what they allocate
// then sits where the other maps' contributions come and go, not on top of
// the finished build.
FullBuild derive_maps(const FileMap& files, const PathAtoms* given, IndexingPool& pool, bool with_trigrams,
                      bool with_name_grams = false, bool with_ref_maps = true, PhaseLog* phases = nullptr,
                      bool with_path_maps = true) {
  FullBuild b;
  // The file map's order gives the trigram ids.
  std::vector<const std::string*> keys;
  Inputs in;
  gather_inputs(files, keys, in);
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms(given ? 0 : in.size());
  std::vector<FileTrigramRuns> trigram_runs(with_trigrams ? in.size() : 0);
  in.paths.resize(in.size());
  if (given) match_given_atoms(in, keys, *given);
  if (!given || with_trigrams) {
    pool.parallel_for(in.size(), [&](std::size_t i) {
      const std::string& key = *keys[i];
      if (!given) {
        atoms[i] = {key, std::make_shared<const std::string>(key)};
        in.paths[i] = *atoms[i].second;
      }
      if (with_trigrams) trigram_runs[i] = lowered_trigram_runs(in.files[i]->content);
    });
  }
  common::release_storage(keys);
  in.path_hashes.reserve(in.size());
  for (std::string_view path : in.paths) in.path_hashes.push_back(std::hash<std::string_view>{}(path));
  if (with_trigrams) release_trigram_marks();
  // The trigrams first: their runs, the largest of the transients, are gone
  // before any map's contributions are made.
  mark_phase(phases, "inputs");
  // The runs are freed into the pool threads' arenas, which the maps below
  // do not draw from evenly: handed back now, beside the maps' build, they
  // leave the peak instead of sitting under it.
  std::jthread release;
  if (with_trigrams) {
    b.trigrams = build_trigram_index(in.paths, std::move(trigram_runs), pool);
    release = platform::release_free_memory_beside();
  }
  mark_phase(phases, "trigrams");
  if (given) b.path_atoms = *given;
  // The atoms' map and the sort on one thread: they run beside the maps,
  // which hold the pool and read the atoms through `in` alone.
  BesideTask sorting([&] {
    if (!given) b.path_atoms = PathAtoms::from_entries(std::move(atoms));
    b.sorted_paths = build_sorted_paths(b.path_atoms);
  });
  mark_phase(phases, "sorted_paths");

  // A restore (its atoms given) makes the alias and path maps beside the
  // definitions and their name grams: the two sides share the pool, each
  // filling the other's one-thread steps (the grams' appends, the joins).
  // A load keeps its definition map and name grams before its reference
  // maps: side by side, their contributions raised its peak.
  const bool maps_beside = given != nullptr && !with_ref_maps && with_path_maps;
  std::optional<BesideTask> beside;
  if (maps_beside) {
    beside.emplace([&] {
      ScopedIndexingPool same(pool);
      build_alias_and_path_maps(in, pool, b, false);
    });
  }
  // A full build makes the alias and path maps beside the definitions and
  // the reference maps, their steps behind the others' (BehindOtherSteps):
  // the reference maps merge one large shard at a time and leave threads
  // idle in their tails, which these fill; after them, they left their own
  // tails idle. Only these: their contributions are small, where the
  // definition map's and its name grams' beside the reference maps' raised
  // a Spring load's peak by 7-8 MiB. Each side writes members of its own.
  if (with_ref_maps && !given) {
    beside.emplace([&] {
      ScopedIndexingPool same(pool);
      BehindOtherSteps behind;
      build_alias_and_path_maps(in, pool, b, true);
    });
  }
  b.definitions_by_name = build_definition_map(in, pool);
  mark_phase(phases, "definitions");
  if (with_name_grams) search::prepare_name_grams(b.definitions_by_name);
  mark_phase(phases, "name_grams");
  if (maps_beside) {
    beside->join();  // its fault first; the sort's destructor waits
    mark_phase(phases, "maps_beside");
    sorting.join();
    return b;
  }
  if (!with_path_maps) {
    sorting.join();
    return b;
  }
  if (with_ref_maps) {
    ReferenceBuckets refs = bucket_references(in, pool);
    // The three large maps one at a time: chained, each one's outputs were
    // made while the one before still held its contributions, and a Spring
    // session's steady size rose by 2.5 to 5 MiB.
    b.references_by_name = merge_map<RefMap>(in, pool, refs.by_name, ref_list_of);
    b.references_by_qualified_name = merge_map<RefMap>(in, pool, refs.by_qualified_name, ref_list_of);
    b.import_refs_by_segment = merge_map<RefMap>(in, pool, refs.by_import_segment, ref_list_of);
    MergeChain chain;
    chain.add(b.namespace_members, in, refs.namespaces, alias_list_of);
    chain.add(b.type_definitions_by_name, in, refs.type_definitions, ref_list_of);
    chain.add(b.impl_blocks_by_type, in, refs.impl_blocks, ref_list_of);
    chain.run(pool);
    mark_phase(phases, "ref_maps");
    if (beside) {
      beside->join();
      mark_phase(phases, "maps_beside");
    } else {
      build_alias_and_path_maps(in, pool, b, true, phases);
    }
  } else {
    build_alias_and_path_maps(in, pool, b, false, phases);
  }
  sorting.join();
  return b;
}

FullBuild full_build(FileMap files, IndexingPool& pool, bool with_name_grams, PhaseLog* phases = nullptr) {
  FullBuild b = derive_maps(files, nullptr, pool, true, with_name_grams, true, phases);
  b.files = std::move(files);
  return b;
}

}  // namespace

// Its callers (the load, the rebuild, the restore) want the name grams
// next: made here, they are ready when those callers ask for them.
FullBuild assemble_full_build(FileMap files) { return full_build(std::move(files), indexing_pool(), true); }

FullBuild assemble_full_build(FileMap files, PhaseLog* phases) {
  return full_build(std::move(files), indexing_pool(), true, phases);
}

FullBuild assemble_full_build(FileMap files, IndexingPool& pool) { return full_build(std::move(files), pool, false); }

FullBuild assemble_full_build(FileMap files, TrigramIndex trigrams) {
  FullBuild b = derive_maps(files, nullptr, indexing_pool(), false, true);
  b.files = std::move(files);
  b.trigrams = std::move(trigrams);
  return b;
}

void take_ref_maps(DerivedMaps& b, IndexRefMaps ref_maps) {
  b.references_by_name = std::move(ref_maps.references_by_name);
  b.references_by_qualified_name = std::move(ref_maps.references_by_qualified_name);
  b.import_refs_by_segment = std::move(ref_maps.import_refs_by_segment);
  b.type_definitions_by_name = std::move(ref_maps.type_definitions_by_name);
  b.impl_blocks_by_type = std::move(ref_maps.impl_blocks_by_type);
  if (ref_maps.path_maps) {
    IndexPathMaps& p = *ref_maps.path_maps;
    b.namespace_members = std::move(p.namespace_members);
    b.import_aliases_by_target = std::move(p.import_aliases_by_target);
    b.paths_by_file_name = std::move(p.paths_by_file_name);
    b.paths_by_dir_component = std::move(p.paths_by_dir_component);
  }
}

IndexPathMaps build_path_maps(const FileMap& files, const PathAtoms& atoms) {
  std::vector<const std::string*> keys;
  Inputs in;
  gather_inputs(files, keys, in);
  in.paths.resize(in.size());
  match_given_atoms(in, keys, atoms);
  in.path_hashes.reserve(in.size());
  for (std::string_view path : in.paths) in.path_hashes.push_back(std::hash<std::string_view>{}(path));
  FullBuild b;
  build_alias_and_path_maps(in, indexing_pool(), b, false);
  return IndexPathMaps{std::move(b.namespace_members), std::move(b.import_aliases_by_target),
                       std::move(b.paths_by_file_name), std::move(b.paths_by_dir_component)};
}

FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              IndexRefMaps ref_maps, PhaseLog* phases, bool with_name_grams, bool with_path_maps) {
  FullBuild b =
      derive_maps(files, &atoms, indexing_pool(), !trigrams, with_name_grams, false, phases, with_path_maps);
  b.files = std::move(files);
  if (trigrams) b.trigrams = std::move(*trigrams);
  take_ref_maps(b, std::move(ref_maps));
  return b;
}

FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              const std::function<IndexRefMaps()>& make_ref_maps, PhaseLog* phases) {
  std::optional<IndexRefMaps> ref_maps;
  FullBuild b;
  {
    // The pool the caller sees (a rebuild's own) serves both sides.
    IndexingPool& pool = indexing_pool();
    BesideTask beside([&] {
      ScopedIndexingPool same(pool);
      ref_maps = make_ref_maps();
    });
    b = derive_maps(files, &atoms, pool, !trigrams, true, false, phases);
    beside.join();
  }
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
  return ReferenceMaps{std::move(b.references_by_name),       std::move(b.references_by_qualified_name),
                       std::move(b.import_aliases_by_target), std::move(b.import_refs_by_segment),
                       std::move(b.namespace_members),        std::move(b.type_definitions_by_name),
                       std::move(b.impl_blocks_by_type)};
}

}  // namespace tessarin::live_index
