// The reconciliation sweeps: the freshness guard over every indexed file,
// periodically and after a watcher error that may have lost events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watcher/status.h"

namespace tessarin::live_index {
class SharedIndex;
}

namespace tessarin::watcher {

enum class SweepTrigger : std::uint8_t { Periodic, Overflow };

inline constexpr std::size_t kDivergenceListLimit = 5;

// The paths, in list order, whose disk time differs from their indexed time
// (0 for unreadable metadata, a time before 1970, or a path not indexed);
// at most `limit` of them.
std::vector<std::string> find_first_stale_file(const std::vector<std::string>& relative_paths,
                                               const std::filesystem::path& root,
                                               const live_index::SharedIndex& index, std::size_t limit);

// Runs the guard over every indexed path (in the index's order) while
// `cancel_flag` is clear and logs what it repaired and what still diverges.
// Returns the number of paths whose outcome was not Current.
std::uint64_t reconcile_indexed_files(const std::filesystem::path& root,
                                      const std::shared_ptr<live_index::SharedIndex>& index,
                                      const std::atomic<bool>& cancel_flag, std::uint64_t generation);

// The same and, unless cancelled, records it in `status`.
std::uint64_t run_freshness_sweep(const std::filesystem::path& root,
                                  const std::shared_ptr<live_index::SharedIndex>& index,
                                  const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                                  std::uint64_t generation, SweepTrigger trigger);

// Brings the index to what the full build would list below `folders`
// ("/"-joined, "" for the whole tree): listed files missing or stale are
// read, indexed files it no longer lists leave (not those made since the
// walk, which someone indexed meanwhile). Nothing happens when the
// root cannot be read or the index is the empty placeholder. Returns the
// number of paths changed.
std::uint64_t reconcile_tree(const std::filesystem::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                             const std::atomic<bool>& cancel_flag, std::uint64_t generation,
                             const std::vector<std::string>& folders = {""});
// Test seam: runs in reconcile_tree between its walk and its look at the
// index.
void set_tree_listed_hook_for_testing(std::function<void()> hook);

// The whole tree once after a watcher start: what changed while no watch
// was in place (during the build, or in a restart's gap) is caught up.
void reconcile_after_start(const std::filesystem::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                           const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                           std::uint64_t generation);

void reconcile_periodic(const std::filesystem::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                        const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                        std::uint64_t generation);
void reconcile_after_overflow(const std::filesystem::path& root,
                              const std::shared_ptr<live_index::SharedIndex>& index,
                              const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                              std::uint64_t generation);

}  // namespace tessarin::watcher
