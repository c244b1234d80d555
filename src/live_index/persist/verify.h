// The background check of an index restored from its snapshot: files whose
// size or time moved, files gone and files new are brought up to date, then
// every stored content is checked against its own hash and a tenth of the
// files, spread over the sorted list, are hashed in full from the disk.
// When the stat pass finds a large share of the tree changed (a branch
// switch while no session ran), reading those files one by one would take
// longer than a cold build and leave a half-updated index meanwhile, so the
// index is rebuilt from the disk instead while the restored one answers.
// The work runs on the indexing pool; the shared index's verify_progress
// says how far it has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live_index/persist/restore.h"
#include "live_index/version/shared_index.h"

namespace tessarin::live_index::persist {

struct VerifyCounts {
  std::uint64_t changed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t added = 0;
  std::uint64_t mismatched = 0;
  bool rebuilt = false;  // the large-change rebuild published
  bool stopped = false;  // the project was reloaded meanwhile
};

struct VerifyOptions {
  // Raised once another build replaced the project: a rebuild stops reading.
  const std::atomic<bool>* stop = nullptr;
  // Runs once the index holds what the disk holds (the rebuild published,
  // or the changed, gone and new files are applied), before the content
  // checks; never when the check was stopped.
  std::function<void()> caught_up;
  // The walk's list taken before the restored index was served, which the
  // check takes for its own walk: the files new or gone since then are the
  // watcher's, whose start reconciles the whole tree. None: it walks.
  const std::vector<std::string>* listed = nullptr;
};

// Past this share of changed files (changed, gone and new against all the
// files of either side) and at least kRebuildMinimum of them, the check
// rebuilds the index from the disk.
inline constexpr std::uint64_t kRebuildShareDenominator = 4;
inline constexpr std::uint64_t kRebuildMinimum = 64;
bool prefers_rebuild(std::uint64_t changed_files, std::uint64_t all_files);

// Before the restored index is served it is brought to the disk's file
// list: the files the restore left out as stale and still on disk are read
// again, the files `listed` (the walk's list, taken beside the restore)
// names that the snapshot lacks are read, and records of files it no
// longer lists leave; all on the indexing pool. When so many moved that the
// background check rebuilds the index anyway, nothing is read: the files
// the index lacks or holds wrongly are counted in its unread_left_out, so
// that answers say it is verifying meanwhile (the rebuild, or the
// file-by-file reading when it fails, clears it). Without a list (the walk
// failed) the index says so too, until the check has walked. A file read
// back keeps time 0 in the snapshot's times, so the check still counts it
// as changed; a new one gets none there, so the check counts it as new.
// Returns how many were read.
std::uint64_t catch_up_before_serving(const std::filesystem::path& root, RestoredIndex& restored,
                                      const std::optional<std::vector<std::string>>& listed);

// Runs to its end on the calling thread (a blocking-pool job), its file
// work on the indexing pool. It takes the project generation when it starts
// and changes the index only through the generation-checked updates; once
// the generation moves it stops, so a reload's new index never gets this
// root's paths. The summary line is logged in every case.
VerifyCounts background_verify(const std::filesystem::path& root, const std::shared_ptr<SharedIndex>& shared,
                               const SnapshotMtimes& snapshot_mtimes, const VerifyOptions& options = {});

// Positions the spot check reads in a sorted list of `n` files.
std::vector<std::size_t> spot_check_positions(std::size_t n);

}  // namespace tessarin::live_index::persist
