#include "live_index/persist/ref_map_section.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "common/release_storage.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/codec.h"
#include "live_index/version/file_entries.h"

namespace tessarin::live_index::persist {
namespace {

using wire::WireFault;
using wire::WireReader;
using wire::WireWriter;

constexpr std::size_t kShards = RefMap::kShards;

[[noreturn]] void misfit() { throw WireFault{kRefMapText}; }

bool has(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Map `m`'s rule: how many indices a record may give it, and whether index
// `i` goes under `key`. The same rules as the full build's (file_entries).
std::uint64_t bound_of(std::size_t m, const IndexedFile& f) {
  return m < 3 ? f.references.size() : f.symbols.size();
}

// Whether index `i` of `f` goes under the key of map `m`. Names are
// interned, so once one record's name matched the key's text, the others
// are compared by that name's id instead of their text.
class KeyMatch {
 public:
  KeyMatch(std::size_t m, std::string_view key) : m_(m), key_(key) {}

  bool holds(const IndexedFile& f, std::uint32_t i) {
    switch (m_) {
      case 0: return same(f.references.name(i));
      case 1: {
        const auto q = f.references[i].qualified_name;
        return q && same(*q);
      }
      case 2: {
        // The row's name alone, read without decoding the row; an import
        // name met before under this key (the same one in many files)
        // holds it again.
        if (f.references.kind(i) != parsing::ReferenceKind::Import) return false;
        const parsing::Name n = f.references.name(i);
        if (known_ && n == *known_) return true;
        if (file_entries::is_import_segment(n.view(), key_)) {
          known_ = n;
          return true;
        }
        if (!f.references.has_qualified(i)) return false;
        const auto q = f.references[i].qualified_name;
        return q && file_entries::is_import_segment((*q).view(), key_);
      }
      case 3: {
        const parsing::SymbolRecord& s = f.symbols[i];
        return s.depth == 0 && is_type_definition_kind(s.kind) && same(s.name);
      }
      default: return has(file_entries::impl_block_keys(f.symbols[i]), key_);
    }
  }

 private:
  bool same(const parsing::Name& n) {
    if (known_) return n == *known_;
    if (n.view() != key_) return false;
    known_ = n;
    return true;
  }

  std::size_t m_;
  std::string_view key_;
  std::optional<parsing::Name> known_;
};

// The entries the full build gives each of the five maps for file `f`,
// from one pass over its references and one over its symbols.
std::array<std::uint64_t, kStoredRefMaps> entries_of(const IndexedFile& f) {
  std::array<std::uint64_t, kStoredRefMaps> n{};
  n[0] = f.references.size();
  for (std::size_t i = 0; i < f.references.size(); ++i) {
    if (f.references.kind(i) != parsing::ReferenceKind::Import) {
      n[1] += f.references.has_qualified(i) ? 1 : 0;
      continue;
    }
    if (!f.references.has_qualified(i)) {
      n[2] += file_entries::import_segment_count(f.references.name(i).view(), nullptr);
      continue;
    }
    const parsing::ReferenceRecord r = f.references[i];
    n[1] += r.qualified_name ? 1 : 0;
    n[2] += file_entries::import_ref_segment_count(r);
  }
  for (const auto& s : f.symbols) {
    n[3] += s.depth == 0 && is_type_definition_kind(s.kind) ? 1 : 0;
    n[4] += file_entries::impl_block_keys(s).size();
  }
  return n;
}

// One shard of map `m`: keys distinct and in this shard, each with at least
// one file, files distinct, indices strictly ascending, each held by its
// record under the key. Adds each file's entries to `counts`.
std::vector<StoredRefKey> read_shard(std::string_view bytes, std::size_t m, std::size_t shard,
                                     const std::vector<const IndexedFile*>& records,
                                     std::vector<std::atomic<std::uint64_t>>& counts) {
  WireReader r(bytes);
  const std::uint64_t keys = r.u64();
  if (keys > r.left()) misfit();
  std::vector<StoredRefKey> out;
  out.reserve(keys);
  // Each key's hash (taken once, for its shard) beside its place: a
  // repeated key shows as equal hashes once sorted, with no set of nodes
  // to fill and free for the hundreds of thousands of keys a tree has.
  std::vector<std::pair<std::size_t, std::uint32_t>> hashes;
  hashes.reserve(keys);
  // The key each file was last met under, against a file named twice.
  std::vector<std::uint32_t> met(records.size(), 0);
  for (std::uint64_t k = 0; k < keys; ++k) {
    StoredRefKey entry;
    entry.key = std::string(r.raw(r.u64()));
    const std::size_t hash = std::hash<std::string_view>{}(entry.key);
    if (RefMap::shard_of(hash) != shard) misfit();
    hashes.emplace_back(hash, static_cast<std::uint32_t>(k));
    const std::uint64_t files = r.u64();
    if (files == 0 || files > r.left()) misfit();
    entry.files.reserve(files);
    KeyMatch match(m, entry.key);
    for (std::uint64_t p = 0; p < files; ++p) {
      const std::uint64_t place = r.u64();
      if (place >= records.size() || met[place] == k + 1) misfit();
      met[place] = static_cast<std::uint32_t>(k + 1);
      const IndexedFile& f = *records[place];
      const std::uint64_t bound = bound_of(m, f);
      const std::uint64_t n = r.u64();
      if (n == 0 || n > bound) misfit();
      RefList::Indices indices;
      indices.reserve(n);
      std::uint64_t at = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t gap = r.u32();
        if (j != 0 && gap == 0) misfit();
        at += gap;
        if (at >= bound || !match.holds(f, static_cast<std::uint32_t>(at))) misfit();
        indices.push_back(static_cast<std::uint32_t>(at));
      }
      counts[place].fetch_add(n, std::memory_order_relaxed);
      entry.files.emplace_back(static_cast<std::uint32_t>(place), std::move(indices));
    }
    out.push_back(std::move(entry));
  }
  if (r.left() != 0) misfit();
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    // Keys of one hash sit together, by place: each is compared with those before it.
    for (std::size_t j = i; j-- > 0 && hashes[j].first == hashes[i].first;)
      if (out[hashes[j].second].key == out[hashes[i].second].key) misfit();
  }
  return out;
}

}  // namespace

IndexRefMaps ref_maps_of(const DerivedMaps& maps) {
  return {maps.references_by_name, maps.references_by_qualified_name, maps.import_refs_by_segment,
          maps.type_definitions_by_name, maps.impl_blocks_by_type};
}

const RefMap& ref_map_at(const IndexRefMaps& maps, std::size_t m) {
  const RefMap* all[] = {&maps.references_by_name, &maps.references_by_qualified_name, &maps.import_refs_by_segment,
                         &maps.type_definitions_by_name, &maps.impl_blocks_by_type};
  return *all[m];
}

void write_ref_map_piece(const IndexRefMaps& maps, std::size_t i,
                         const std::function<std::uint32_t(std::string_view)>& place, std::string& out) {
  const std::size_t start = out.size();
  std::uint64_t keys = 0;
  WireWriter w(out);
  ref_map_at(maps, i / kShards).for_each_in_shard(i % kShards, [&](const std::string& key, const RefList& list) {
    // A build never holds an empty list or entry; the reader refuses one.
    std::uint64_t files = 0;
    list.for_each_path_while([&](std::string_view, const RefList::Indices& ix) { return files += !ix.empty(), true; });
    if (files == 0) return;
    ++keys;
    w.text(key);
    w.varint(files);
    list.for_each_path_while([&](std::string_view path, const RefList::Indices& indices) {
      if (indices.empty()) return true;
      w.varint(place(path));
      w.varint(indices.size());
      std::uint32_t prev = 0;
      for (std::uint32_t ix : indices) {
        w.varint(ix - prev);
        prev = ix;
      }
      return true;
    });
  });
  std::string count, head;
  WireWriter(count).varint(keys);
  WireWriter(head).varint(count.size() + (out.size() - start));
  out.insert(start, head + count);
}

StoredRefMaps read_ref_map_section(WireReader& r, const std::vector<const IndexedFile*>& records) {
  std::vector<std::string_view> slices;
  slices.reserve(kStoredRefMaps * kShards);
  for (std::size_t i = 0; i < kStoredRefMaps * kShards; ++i) slices.push_back(r.raw(r.u64()));

  StoredRefMaps out;
  for (auto& m : out) m.resize(kShards);
  std::vector<std::vector<std::atomic<std::uint64_t>>> counts(kStoredRefMaps);
  for (auto& c : counts) c = std::vector<std::atomic<std::uint64_t>>(records.size());
  std::atomic<bool> failed{false};
  indexing_pool().parallel_for(slices.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t m = i / kShards, s = i % kShards;
    try {
      out[m][s] = read_shard(slices[i], m, s, records, counts[m]);
    } catch (const WireFault&) {
      failed.store(true);
    }
  });
  if (failed.load()) misfit();
  // Every entry is one the records give, and none twice: equal counts mean
  // no entry is missing either.
  std::atomic<bool> short_of{false};
  indexing_pool().parallel_for(records.size(), [&](std::size_t f) {
    const auto given = entries_of(*records[f]);
    for (std::size_t m = 0; m < kStoredRefMaps; ++m)
      if (counts[m][f].load(std::memory_order_relaxed) != given[m]) short_of.store(true);
  });
  if (short_of.load()) misfit();
  return out;
}

IndexRefMaps build_stored_ref_maps(StoredRefMaps stored, const std::vector<std::string_view>& paths) {
  std::array<std::vector<RefMap::Shard>, kStoredRefMaps> shards;
  for (auto& s : shards) s.resize(kShards);
  // Each path's hash, worked out once: a path is in the lists of many keys,
  // and a list of more than a leaf's paths would hash every one again.
  std::vector<std::size_t> path_hashes(paths.size());
  indexing_pool().parallel_for((paths.size() + 255) / 256, [&](std::size_t r) {
    for (std::size_t p = r * 256; p < std::min(paths.size(), (r + 1) * 256); ++p)
      path_hashes[p] = std::hash<std::string_view>{}(paths[p]);
  });
  indexing_pool().parallel_for(kStoredRefMaps * kShards, [&](std::size_t i) {
    const std::size_t m = i / kShards, s = i % kShards;
    std::vector<StoredRefKey>& keys = stored[m][s];
    std::vector<std::pair<std::string, RefList>> entries;
    entries.reserve(keys.size());
    std::vector<std::size_t> file_hashes;
    for (StoredRefKey& k : keys) {
      // Handed to the list whole: a fresh one for each key.
      std::vector<std::pair<std::string_view, RefList::Indices>> files;
      files.reserve(k.files.size());
      file_hashes.clear();
      // A one-file list is held inline and hashes nothing; a list a leaf
      // holds ignores the hashes.
      const bool hashed = k.files.size() > 1;
      for (auto& [place, indices] : k.files) {
        files.emplace_back(paths[place], std::move(indices));
        if (hashed) file_hashes.push_back(path_hashes[place]);
      }
      entries.emplace_back(std::move(k.key), RefList::from_entries(std::move(files), file_hashes));
    }
    common::release_storage(keys);
    shards[m][s] = RefMap::build_shard(std::move(entries));
  });
  IndexRefMaps out;
  RefMap* maps[] = {&out.references_by_name, &out.references_by_qualified_name, &out.import_refs_by_segment,
                    &out.type_definitions_by_name, &out.impl_blocks_by_type};
  for (std::size_t m = 0; m < kStoredRefMaps; ++m) *maps[m] = RefMap::join_shards(std::move(shards[m]));
  return out;
}

}  // namespace tessarin::live_index::persist
