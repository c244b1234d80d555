// The background check of an index restored from its snapshot: files whose
// size or time moved, files gone and files new are brought up to date, then
// a tenth of the files, spread over the sorted list, are hashed in full.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "live_index/persist/restore.h"
#include "live_index/version/shared_index.h"

namespace tessarin::live_index::persist {

struct VerifyCounts {
  std::uint64_t changed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t added = 0;
  std::uint64_t mismatched = 0;
  bool stopped = false;  // the project was reloaded meanwhile
};

// Runs to its end on the calling thread (a blocking-pool job). It takes the
// project generation when it starts and changes the index only through the
// generation-checked updates; once the generation moves it stops, so a
// reload's new index never gets this root's paths. The summary line is
// logged in every case.
VerifyCounts background_verify(const std::filesystem::path& root, const std::shared_ptr<SharedIndex>& shared,
                               const SnapshotMtimes& snapshot_mtimes);

// Positions the spot check reads in a sorted list of `n` files.
std::vector<std::size_t> spot_check_positions(std::size_t n);

}  // namespace tessarin::live_index::persist
