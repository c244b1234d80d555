// A project's snapshot taken to serving the way every opener takes it (a
// local session, the daemon opening a project for its first client): the
// restore with the search pool's threads made beside it, the restored
// index published before its reference maps and the name grams of its
// definitions, and those made afterwards, unless a reader asks for them
// sooner. Invariant: a version published ahead of its maps gets them, or
// the maps made from its records, through complete_restored_ref_maps; its
// readers that need them (load_live_index) wait until then.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "live_index/persist/restore.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"

namespace tessarin::live_index::persist {

// restore_project_snapshot(root) leaving the stored reference maps and the
// names for after the publication, with the search pool started on `pool`
// meanwhile (none: the first search starts it). None when the root has no
// usable snapshot.
std::shared_ptr<RestoredIndex> restore_for_serving(const std::filesystem::path& root, runtime::BlockingPool* pool);

// What publish_restored_index published, and what it left for after.
struct RestoredPublication {
  // The version published ahead of its maps; none when it holds them.
  std::shared_ptr<const LiveIndex> awaiting_ref_maps;
  std::function<IndexRefMaps()> ref_maps_later;
  std::shared_ptr<search::NameGramsLater> name_grams_later;
  std::array<std::uint64_t, 4> snapshot_file{};
  // For the opener's "loaded" line.
  std::size_t files = 0;
  std::uint64_t set_aside = 0;
  std::string verify_state;
};

// Publishes `restored.index` (ahead of its maps when the restore left them
// for later) and records the snapshot file it came from as the one on
// disk. The caller holds shared.writer_lock, and hands the result to
// complete_restored_ref_maps in any case.
RestoredPublication publish_restored_index(SharedIndex& shared, RestoredIndex& restored);

// On a blocking-pool thread, for a publication ahead of its maps (else
// nothing): after a short grace for the first answers, unless a reader
// waits for them sooner, the held-back names go into the name grams and
// the maps are made and put in. A faulty stored section (its records passed
// their checksum) sends the snapshot to quarantine, and the maps are made
// from the records instead.
void complete_restored_ref_maps(SharedIndex& shared, const std::filesystem::path& root,
                                RestoredPublication& publication);

}  // namespace tessarin::live_index::persist
