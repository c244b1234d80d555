/*
 * Brings the live index back in line with the disk, in two ways. A freshness sweep hands each path
 * already indexed to freshness_guard, so it cannot discover new files; reconcile_tree starts from
 * a walk of the disk, so it also takes in unindexed files and removes those no longer listed. Both
 * pass the caller's generation on with each repair and test the cancel flag between files, so a
 * stop takes effect after the file in hand. The three entry points at the end fit SweepJob and
 * only choose which way runs.
 */
#include "watcher/sweep.h"

#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "discovery/discover.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "watcher/freshness.h"

namespace fs = std::filesystem;

namespace tessarin::watcher {
namespace {

constexpr const char* kTarget = "tessarin::watcher";

// Whole seconds of the entry itself, as lstat does not follow a symlink. 0 stands for a missing
// file as well as for a time at or before 1970, so callers need no separate error path.
std::uint64_t disk_mtime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec <= 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::vector<std::string> find_first_stale_file(const std::vector<std::string>& relative_paths, const fs::path& root,
                                               const live_index::SharedIndex& index, std::size_t limit) {
  std::vector<std::string> out;
  for (const std::string& rel : relative_paths) {
    if (out.size() >= limit) break;
    const std::uint64_t disk = disk_mtime(root / rel);
    // Stays 0 for an unindexed path, which equals disk_mtime's 0 for a missing file: a path gone
    // from both sides is not reported as stale.
    std::uint64_t indexed = 0;
    {
      std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(index);
      if (const live_index::IndexedFile* f = version->file(rel)) indexed = f->mtime;
    }
    if (disk != indexed) out.push_back(rel);
  }
  return out;
}

std::uint64_t reconcile_indexed_files(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                                      const std::atomic<bool>& cancel_flag, std::uint64_t generation) {
  // The paths are copied out first, so the loop does not keep a version of the index alive while
  // the guard works.
  std::vector<std::string> paths;
  {
    std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*index);
    paths.reserve(version->files.size());
    version->files.for_each([&](const std::string& path, const auto&) { paths.push_back(path); });
  }
  std::uint64_t count = 0;
  for (const std::string& rel : paths) {
    if (cancel_flag.load()) break;
    if (freshness_guard(rel, root / rel, index, generation).kind != FreshnessKind::Current) ++count;
  }
  if (count > 0) {
    // A second look after the repairs, over the same paths. With 7 files counted and 2 still
    // different, the log gives the number 7 and names the 2.
    const std::vector<std::string> divergent = find_first_stale_file(paths, root, *index, kDivergenceListLimit);
    if (!divergent.empty()) {
      log::warn(kTarget,
                fmt::format("reconciliation found {} stale file(s), still divergent: {}", count, join(divergent)));
    } else {
      log::warn(kTarget, fmt::format("reconciliation re-indexed {} file(s) (now fresh)", count));
    }
  }
  return count;
}

std::uint64_t run_freshness_sweep(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                                  const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                                  std::uint64_t generation, SweepTrigger trigger) {
  const std::uint64_t count = reconcile_indexed_files(root, index, cancel_flag, generation);
  // A cancelled sweep may have seen only part of the index, so it leaves the status alone, though
  // its count is still returned. The lock is taken after the file work, so nobody reading the
  // status waits for a sweep.
  if (!cancel_flag.load()) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(status->mu);
    if (trigger == SweepTrigger::Overflow) {
      ++status->fields.overflow_count;
      status->fields.last_overflow = now;
    }
    status->fields.reconcile_repairs += count;
    status->fields.last_reconcile = now;
  }
  return count;
}

namespace {

std::function<void()>& tree_listed_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_tree_listed_hook_for_testing(std::function<void()> hook) { tree_listed_hook() = std::move(hook); }

std::uint64_t reconcile_tree(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                             const std::atomic<bool>& cancel_flag, std::uint64_t generation,
                             const std::vector<std::string>& folders) {
  struct stat st {};
  // Checked before the walk, so that a vanished root is not taken for an empty tree, which would
  // put every indexed file in `gone`.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  auto listed = discovery::discover_files(root);
  if (!listed) {
    log::warn(kTarget, fmt::format("reconciliation of the tree skipped: {}", listed.error().message()));
    return 0;
  }
  if (tree_listed_hook()) tree_listed_hook()();
  std::vector<std::string> prefixes;
  // The slash keeps to whole folder names: "src" becomes "src/", which matches src/a.cpp but not
  // src2/a.cpp. "" stays empty and matches every path; an empty `folders` matches none.
  for (const std::string& f : folders) prefixes.push_back(f.empty() ? "" : f + "/");
  auto inside = [&](const std::string& rel) {
    for (const std::string& p : prefixes)
      if (rel.compare(0, p.size(), p) == 0) return true;
    return false;
  };
  std::unordered_set<std::string> keep;
  std::vector<std::string> gone;
  {
    std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*index);
    // The placeholder is filled by a full build, never file by file.
    if (version->is_empty) return 0;
    for (const auto& f : *listed)
      if (inside(f.relative_path)) keep.insert(f.relative_path);
    version->files.for_each([&](const std::string& path, const auto&) {
      if (inside(path) && keep.count(path) == 0) gone.push_back(path);
    });
  }
  std::uint64_t count = 0;
  discovery::DiscoveryFilter filter(root);
  for (const std::string& rel : gone) {
    if (cancel_flag.load()) return count;
    // Made after the walk and indexed meanwhile (an edit, a hook, the
    // watcher's own event): a file the walk would list now stays.
    const fs::path abs = root / rel;
    struct stat now {};
    if (::lstat(abs.c_str(), &now) == 0 && S_ISREG(now.st_mode) && filter.lists(abs)) continue;
    if (live_index::apply_watcher_removal(*index, rel, generation)) ++count;
  }
  // Listed files go to the guard whether indexed or not, since that is how new ones get in. Those
  // already current are not counted.
  for (const auto& f : *listed) {
    if (cancel_flag.load()) break;
    if (!inside(f.relative_path)) continue;
    if (freshness_guard(f.relative_path, f.absolute_path, index, generation, &filter).kind != FreshnessKind::Current)
      ++count;
  }
  if (count > 0) log::info(kTarget, fmt::format("reconciliation of the tree changed {} file(s)", count));
  return count;
}

// Covers the whole tree through the default `folders`. The status is not used, so this pass leaves
// the sweep counters and last_reconcile as they were.
void reconcile_after_start(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                           const std::shared_ptr<WatcherStatus>&, const std::atomic<bool>& cancel_flag,
                           std::uint64_t generation) {
  reconcile_tree(root, index, cancel_flag, generation);
}

void reconcile_periodic(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                        const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                        std::uint64_t generation) {
  run_freshness_sweep(root, index, status, cancel_flag, generation, SweepTrigger::Periodic);
}

void reconcile_after_overflow(const fs::path& root, const std::shared_ptr<live_index::SharedIndex>& index,
                              const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                              std::uint64_t generation) {
  run_freshness_sweep(root, index, status, cancel_flag, generation, SweepTrigger::Overflow);
}

}  // namespace tessarin::watcher
