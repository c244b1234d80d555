// The five maps over reference and symbol indices of a version, which a
// snapshot stores beside the records, and the full build a restore makes
// around them. Kept apart from store.h, which nearly every module includes.
#pragma once

#include <functional>
#include <optional>

#include "common/phase_log.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

// The five maps over reference and symbol indices, as a restore takes them
// from its snapshot.
struct IndexRefMaps {
  RefMap references_by_name;
  RefMap references_by_qualified_name;
  RefMap import_refs_by_segment;
  RefMap type_definitions_by_name;
  RefMap impl_blocks_by_type;
};
// The same with the path atoms and those five maps given as well (restored
// ones of exactly `files`, their lists viewing `atoms`); the trigram index
// is made from the contents when none is given. `phases`, when given, gets
// the steps of the maps made here. Without `with_name_grams` the
// definitions' names are left for the caller to add to the name grams.
FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              IndexRefMaps ref_maps, PhaseLog* phases = nullptr, bool with_name_grams = true);
// The full build of `files` alone, its steps marked in `phases`.
FullBuild assemble_full_build(FileMap files, PhaseLog* phases);
// The same with the five maps made by `make_ref_maps` on a thread of its
// own beside the other maps (each side's steps on the pool): neither
// waits for the other. Its exception is rethrown once both have ended.
FullBuild assemble_full_build(FileMap files, std::optional<TrigramIndex> trigrams, PathAtoms atoms,
                              const std::function<IndexRefMaps()>& make_ref_maps, PhaseLog* phases = nullptr);
// Puts the five maps into `maps`.
void take_ref_maps(DerivedMaps& maps, IndexRefMaps ref_maps);
}  // namespace tessarin::live_index
