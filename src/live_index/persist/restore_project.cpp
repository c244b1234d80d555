#include "live_index/persist/restore_project.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "discovery/discover.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/verify.h"
#include "live_index/persist/wire.h"
#include "observability/log.h"
#include "platform/heap_growth_ahead.h"

namespace tessarin::live_index::persist {
namespace {

// The walk's own threads: the indexing pool is busy with the restore.
constexpr std::size_t kWalkThreads = 4;

void on_walk_threads(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(n, kWalkThreads); ++t) {
      threads.emplace_back([&] {
        try {
          for (std::size_t i = next++; i < n; i = next++) fn(i);
        } catch (...) {
          std::lock_guard lock(mu);
          if (!failure) failure = std::current_exception();
        }
      });
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The relative paths the walk lists now; none when it failed (logged).
std::optional<std::vector<std::string>> listed_paths(const std::filesystem::path& root) {
  try {
    discovery::WalkOptions options;
    options.parallel_for = on_walk_threads;
    options.threads = kWalkThreads;
    auto found = discovery::discover_files(root, options);
    if (!found.ok()) {
      log::warn("tessarin", fmt::format("restore: the walk beside the snapshot failed: {}", found.error().message()));
      return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(found->size());
    for (auto& f : *found) out.push_back(std::move(f.relative_path));
    return out;
  } catch (...) {
    log::warn("tessarin", fmt::format("restore: the walk beside the snapshot failed: {}",
                                      exception_message(std::current_exception(), "unknown error")));
    return std::nullopt;
  }
}

// Whether the catch-up before serving finds the index as the walk lists it,
// and so leaves it as it is: every record kept, and the walk's list (when
// it has one) exactly the records' paths.
bool listed_as_restored(const RestoredIndex& restored, const std::optional<std::vector<std::string>>& listed) {
  if (restored.set_aside != 0) return false;
  if (!listed) return true;
  if (listed->size() != restored.index.files.size()) return false;
  // In runs on the pool, idle by now: one by one on this thread, the
  // look-ups of a large tree's paths were a step of their own before serving.
  constexpr std::size_t kRun = 512;
  std::atomic<bool> unlisted{false};
  indexing_pool().parallel_for((listed->size() + kRun - 1) / kRun, [&](std::size_t run) {
    const std::size_t end = std::min(listed->size(), (run + 1) * kRun);
    for (std::size_t i = run * kRun; i < end && !unlisted.load(std::memory_order_relaxed); ++i)
      if (!restored.snapshot_mtimes.contains((*listed)[i])) unlisted.store(true, std::memory_order_relaxed);
  });
  return !unlisted.load();
}

// The wall and process CPU milliseconds of each step, on one line.
void log_restore_phases(const PhaseLog& phases) {
  std::string text;
  for (const PhaseLog::Phase& p : phases.phases())
    text += fmt::format("{}{} {:.0f}/{:.0f}", text.empty() ? "" : ", ", p.name, p.wall_s * 1000, p.cpu_s * 1000);
  log::info("tessarin", fmt::format("restore steps (wall/CPU ms): {}", text));
}

}  // namespace

std::shared_ptr<RestoredIndex> restore_project_snapshot(const std::filesystem::path& root, bool ref_maps_later) {
  // The walk runs beside the snapshot's reading and decoding, so that the
  // files new since the snapshot are in before anything is served: a new
  // file would otherwise read as missing until the check's own walk came.
  std::optional<std::vector<std::string>> listed;
  std::jthread walk;
  struct stat st;
  if (::lstat(snapshot_path(root).c_str(), &st) == 0)
    walk = std::jthread([&listed, root] { listed = listed_paths(root); });
  try {
    std::array<std::uint64_t, 4> file{};
    PhaseLog phases;
    // The decode fills fresh heaps on every pool thread at once; without a
    // snapshot there is no decode to grow them for.
    std::optional<platform::HeapGrowthAhead> growth_ahead;
    if (walk.joinable()) growth_ahead.emplace();
    // The reference maps are read and checked beside the other maps' build.
    auto snapshot = load_index_snapshot(root, &file, &phases, true);
    if (!snapshot) return nullptr;
    std::shared_ptr<RestoredIndex> restored;
    try {
      restored =
          std::make_shared<RestoredIndex>(restore_live_index(std::move(*snapshot), root, &phases, ref_maps_later));
    } catch (const wire::WireFault& fault) {
      quarantine_snapshot_of(root, file, fault.text);
      return nullptr;
    }
    growth_ahead.reset();
    restored->snapshot_file = file;
    // Before the left-out files are read back: what the file holds.
    if (restored->index.root && restored->set_aside == 0)
      restored->on_disk = SnapshotOnDisk{files_digest(restored->index).text(), *restored->index.root, file};
    mark_phase(&phases, "digest");
    if (walk.joinable()) walk.join();
    mark_phase(&phases, "walk_wait");
    // The catch-up changes the index file by file, the reference maps with
    // it: when it will, they are made first. With the walk's list exactly
    // the records' paths it has nothing to do, and is not asked.
    const bool as_restored = listed_as_restored(*restored, listed);
    if (restored->ref_maps_later && !as_restored) {
      try {
        IndexRefMaps maps = restored->ref_maps_later();
        restored->ref_maps_later = nullptr;
        take_ref_maps(restored->index, std::move(maps));
        // The changed version's names are then caught up against these.
        restored->name_grams_later->prepare();
        restored->name_grams_later.reset();
      } catch (const wire::WireFault& fault) {
        quarantine_snapshot_of(root, file, fault.text);
        return nullptr;
      }
    }
    if (!as_restored || !listed) catch_up_before_serving(root, *restored, listed);
    restored->listed = std::move(listed);
    mark_phase(&phases, "catch_up");
    log_restore_phases(phases);
    return restored;
  } catch (...) {
    log::error("tessarin", "failed to restore the index snapshot",
               {{"e", exception_message(std::current_exception(), "unknown error")}});
    return nullptr;
  }
}

}  // namespace tessarin::live_index::persist
