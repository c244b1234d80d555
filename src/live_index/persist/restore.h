// A LiveIndex made from a decoded snapshot without parsing: the records as
// stored, every derived map rebuilt from them, the root's gitignore matcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "live_index/persist/codec.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

// The modification time each restored record carried, by path.
using SnapshotMtimes = std::unordered_map<std::string, std::uint64_t>;

struct RestoredIndex {
  LiveIndex index;
  SnapshotMtimes snapshot_mtimes;
};

// load_source SnapshotRestore, verification Pending, no load time.
RestoredIndex restore_live_index(IndexSnapshot snapshot, const std::filesystem::path& root);

// "NotNeeded", "Pending", "Running" or
// "Completed(SnapshotVerifyReport { mismatch_count: 1, mismatched_paths: [\"a.rs\"] })".
std::string snapshot_verify_state_debug(const SnapshotVerifyState& state);

}  // namespace tessarin::live_index::persist
