// A project's snapshot made ready to serve, the way every opener takes it
// (a local start, a daemon opening the project): decoded, restored, the
// stale records read back, the files new since the snapshot read and those
// the walk no longer lists left out, and the snapshot file it came from
// remembered while the restored index holds exactly that file's records.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "live_index/persist/restore.h"

namespace tessarin::live_index::persist {

// None when the root has no usable snapshot (missing, quarantined, or the
// restore failed: logged); the caller builds the index from the disk then.
// With `ref_maps_later`, stored reference maps may be left to
// RestoredIndex::ref_maps_later (restore_live_index).
std::shared_ptr<RestoredIndex> restore_project_snapshot(const std::filesystem::path& root,
                                                        bool ref_maps_later = false);

}  // namespace tessarin::live_index::persist
