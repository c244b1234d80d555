// The five maps over reference and symbol indices (references by name and
// by qualified name, import references by segment, type definitions, impl
// blocks) as a snapshot stores them, so that a restore builds their tries
// straight from their entries instead of regrouping every record. Each map
// goes as its 32 shards, each behind its length: per key, its text and per
// file (its place among the snapshot's entries) the indices it holds.
// Reading it back checks every entry against the records it names and
// counts each file's entries against what the file gives, so a crafted
// section is refused rather than left to send a later update or reader to
// an index the record does not hold.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/persist/wire.h"
#include "live_index/version/index_ref_maps.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

inline constexpr std::size_t kStoredRefMaps = 5;

// The five maps of a version (copies share its tries).
IndexRefMaps ref_maps_of(const DerivedMaps& maps);

// One key of a stored map: per file, its indices (ascending).
struct StoredRefKey {
  std::string key;
  std::vector<std::pair<std::uint32_t, RefList::Indices>> files;
};
// Per map, per shard of RefMap, its keys in the map's order.
using StoredRefMaps = std::array<std::vector<std::vector<StoredRefKey>>, kStoredRefMaps>;

inline constexpr std::size_t kRefMapShards = RefMap::kShards;
// The section is this many pieces, each written on its own.
inline constexpr std::size_t kRefMapPieces = kStoredRefMaps * kRefMapShards;

// Map m of the five, in the section's order.
const RefMap& ref_map_at(const IndexRefMaps& maps, std::size_t m);

// Appends piece i of the section to `out`: shard i % kRefMapShards of map
// i / kRefMapShards behind its length. `place` gives a path's place among
// the snapshot's entries (one past the last for a path it does not hold,
// which the reader then refuses).
void write_ref_map_piece(const IndexRefMaps& maps, std::size_t i,
                         const std::function<std::uint32_t(std::string_view)>& place, std::string& out);

// Reads and checks the section against `records` (the snapshot's entries in
// byte order); throws a wire::WireFault with kRefMapText (or a primitive's
// text) for anything a build of those records would not hold. Shards are
// checked on the indexing pool.
StoredRefMaps read_ref_map_section(wire::WireReader& r, const std::vector<const IndexedFile*>& records);

// The maps, their lists viewing `paths[place]`.
IndexRefMaps build_stored_ref_maps(StoredRefMaps stored, const std::vector<std::string_view>& paths);

}  // namespace tessarin::live_index::persist
