// The two full builds of a project's index: the gated project load, which
// makes a new SharedIndex, and the background rebuild, which publishes into
// an existing one and raises its project generation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "live_index/version/shared_index.h"

namespace tessarin::live_index {

// Walk under the limits, admission gate, budgeted reads, parallel parse,
// circuit breaker, derived maps. The only error is the tree-size limit.
Result<std::shared_ptr<SharedIndex>> load_project(const std::filesystem::path& root);

// Re-indexes every discovered file and publishes the result into `shared`.
// On an error the published version stays as it was.
Result<void> build_reload_data(SharedIndex& shared, const std::filesystem::path& root);

// A build that another may overtake (the cold build, which an index_folder
// replaces): it stops reading files once `stop` is raised, and publishes
// only while `project_generation` still has the value it had at the start
// (checked under writer_lock).
struct ReloadGuard {
  const std::atomic<bool>* stop = nullptr;
  // Counts the files read, for a report of how far the build is.
  std::atomic<std::uint64_t>* files_read = nullptr;
  // Called once the walk has listed the files, before they are read.
  std::function<void()> after_walk;
  // Set by a local session's cold load, the first work of its process: the
  // pool's threads make their heaps in its walk, and make them whole. Not
  // for a daemon: made so, its arenas kept more once a project closed.
  bool fresh_process = false;
};
enum class ReloadOutcome { Published, Discarded };
Result<ReloadOutcome> build_reload_data(SharedIndex& shared, const std::filesystem::path& root,
                                        const ReloadGuard& guard);

// Test seams. The probe hears when the project load has read a file's
// content and when it is done with it (parsed, or kept as skipped); the
// hook runs in a rebuild after its parse pass, before it takes the writer
// lock.
enum class LoadStep { Read, Done };
void set_load_probe_for_testing(std::function<void(LoadStep step, const std::string& path)> probe);
void set_rebuild_publish_hook_for_testing(std::function<void()> hook);

// "1.25s", "830ms", "12µs", "7ns": the largest unit in which the value is at least 1.
std::string format_duration(std::chrono::nanoseconds d);
// A path between double quotes, with backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace tessarin::live_index
