// The five maps over reference and symbol indices of a version, which a
// snapshot stores beside the records, and the full build a restore makes
// around them. Kept apart from store.h, which nearly every module includes.
#pragma once

#include <functional>
#include <optional>

#include "common/phase_log.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

// The four maps over imports and paths a restore makes from its records
// (none is stored): symbol search reads none of them, so a restore may
// leave them for after its publication with the reference maps.
struct IndexPathMaps {
  AliasMap namespace_members;
  AliasMap import_aliases_by_target;
  PathMap paths_by_file_name;
  PathMap paths_by_dir_component;
};
// Those four of `files`, their lists viewing `atoms` (one per key).
IndexPathMaps build_path_maps(const FileMap& files, const PathAtoms& atoms);

// The five maps over reference and symbol indices, as a restore takes them
// from its snapshot, and the four path maps when the restore left those
// for later too.
struct IndexRefMaps {
  RefMap references_by_name;
  RefMap references_by_qualified_name;
  RefMap import_refs_by_segment;
  RefMap type_definitions_by_name;
  RefMap impl_blocks_by_type;
  std::optional<IndexPathMaps> path_maps;
};
// The same with the path atoms and those five maps given as well (restored
// ones of exactly `files`, their lists viewing `atoms`); the trigram index
// is made from the contents when none is given. `phases`, when given, gets
// the steps of the maps made here. Without `with_name_grams` the
// definitions' names are left for the caller to add to the name grams;
// without `with_path_maps` the four path maps are left empty (IndexPathMaps).
FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              IndexRefMaps ref_maps, PhaseLog* phases = nullptr, bool with_name_grams = true,
                              bool with_path_maps = true);
// The full build of `files` alone, its steps marked in `phases`.
FullBuild assemble_full_build(FileMap files, PhaseLog* phases);
// The same with the five maps made by `make_ref_maps` on a thread of its
// own beside the other maps (each side's steps on the pool): neither
// waits for the other. Its exception is rethrown once both have ended.
FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              const std::function<IndexRefMaps()>& make_ref_maps, PhaseLog* phases = nullptr);
// Puts the five maps into `maps`, and the path maps when they came along.
void take_ref_maps(DerivedMaps& maps, IndexRefMaps ref_maps);
}  // namespace tessarin::live_index
