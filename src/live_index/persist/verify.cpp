#include "live_index/persist/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/discover.h"
#include "hash/sha256.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/persist/snapshot.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::live_index::persist {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::persist";
// Files a worker takes at once: each batch judges its paths with one filter,
// which caches the ignore rules of the folders it meets.
constexpr std::size_t kBatch = 32;

std::optional<parsing::LanguageId> language_of(const std::string& relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(relative_path) : std::string_view(relative_path).substr(slash + 1);
  auto ext = discovery::file_extension(name);
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return parsing::language_from_extension(*ext);
}

// Marks the shared index's progress as this check's while it lives.
class ProgressScope {
 public:
  ProgressScope(VerifyProgress& p, std::uint64_t generation) : p_(p) {
    p_.checked.store(0);
    p_.total.store(0);
    p_.generation.store(generation);
    p_.running.store(true);
  }
  ~ProgressScope() { finish(); }
  void finish() { p_.running.store(false); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  void set(std::uint64_t checked, std::uint64_t total) {
    p_.checked.store(checked);
    p_.total.store(total);
  }
  void tick() { p_.checked.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t>& checked() { return p_.checked; }

 private:
  VerifyProgress& p_;
};

class Verification {
 public:
  Verification(const fs::path& root, const std::shared_ptr<SharedIndex>& shared)
      : root_(root), shared_(shared), generation_(shared->project_generation.load()) {}

  // False once a reload replaced the project's index.
  bool current() {
    if (!counts_.stopped && shared_->project_generation.load() != generation_) counts_.stopped = true;
    return !counts_.stopped;
  }

  void mark_running() {
    std::lock_guard lock(shared_->writer_lock);
    LiveIndex copy = clone_live_index(*load_live_index(*shared_));
    if (copy.load_source == IndexLoadSource::SnapshotRestore) copy.snapshot_verify_state = VerifyRunning{};
    publish_index(*shared_, std::move(copy));
  }

  void remove(const std::string& path) { apply_watcher_removal(*shared_, path, generation_); }

  // The files the restore left out are in (read file by file): the index
  // answers again.
  void mark_caught_up() {
    std::lock_guard lock(shared_->writer_lock);
    if (shared_->project_generation.load() != generation_) return;
    std::shared_ptr<const LiveIndex> current = load_live_index(*shared_);
    if (current->unread_left_out == 0) return;
    LiveIndex copy = clone_live_index(*current);
    current.reset();
    copy.unread_left_out = 0;
    publish_index(*shared_, std::move(copy));
  }

  // Re-reads the files into the index on the indexing pool; a file without
  // a known language is left alone. `done` runs after each file.
  void reindex(const std::vector<std::string>& paths, std::string_view context, const std::function<void()>& done) {
    if (paths.empty()) return;
    const fs::path filter_root = admission_root(*load_live_index(*shared_), paths.front(), disk_path(paths.front()));
    const std::size_t batches = (paths.size() + kBatch - 1) / kBatch;
    indexing_pool().parallel_for(batches, [&](std::size_t b) {
      discovery::DiscoveryFilter filter(filter_root);
      for (std::size_t i = b * kBatch; i < std::min(paths.size(), (b + 1) * kBatch); ++i) {
        if (shared_->project_generation.load() != generation_) return;
        reindex_one(paths[i], context, filter);
        if (done) done();
      }
    });
  }

  fs::path disk_path(const std::string& relative) const { return root_ / relative; }
  VerifyCounts& counts() { return counts_; }

 private:
  void reindex_one(const std::string& path, std::string_view context, const discovery::DiscoveryFilter& filter) {
    const std::optional<parsing::LanguageId> language = language_of(path);
    if (!language) return;
    WatcherUpdateOutcome r =
        apply_indexed_file_update(shared_, path, disk_path(path), *language, generation_, context, &filter);
    if (r.kind == WatcherUpdateKind::NotFound) {
      log::warn(kTarget, fmt::format("{}: failed to read {}: file not found", context, path));
    }
  }

  fs::path root_;
  std::shared_ptr<SharedIndex> shared_;
  std::uint64_t generation_;
  VerifyCounts counts_;
};

// The check has ended once this line is read: the progress ends first.
void log_summary(const VerifyCounts& counts, ProgressScope& progress) {
  progress.finish();
  log::info(kTarget, fmt::format("background verify complete: {} changed, {} deleted, {} new, {} spot-check mismatches",
                                 counts.changed, counts.deleted, counts.added, counts.mismatched));
}

}  // namespace

bool prefers_rebuild(std::uint64_t changed_files, std::uint64_t all_files) {
  return changed_files >= kRebuildMinimum && changed_files * kRebuildShareDenominator > all_files;
}

std::vector<std::size_t> spot_check_positions(std::size_t n) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  const std::size_t k = std::clamp<std::size_t>((n + 9) / 10, 1, n);
  const std::size_t step = n / k;
  for (std::size_t at = 0; at < n; at += step) out.push_back(at);
  return out;
}

std::uint64_t catch_up_before_serving(const fs::path& root, RestoredIndex& restored,
                                      const std::optional<std::vector<std::string>>& listed) {
  // Only a record set aside can be missing from the index: with none, no
  // lookup is needed.
  std::vector<std::string> present;
  if (restored.set_aside != 0) {
    for (const auto& [path, mtime] : restored.snapshot_mtimes) {
      if (restored.index.file(path) == nullptr && check_stamp(root / path, 0, 0) != StampCheck::Gone)
        present.push_back(path);
    }
  }
  // The walk's news: files the snapshot never held, and records of files
  // it no longer lists (newly ignored, or no longer a regular file).
  std::vector<std::string> added, unlisted;
  if (listed) {
    for (const auto& path : *listed)
      if (!restored.snapshot_mtimes.contains(path)) added.push_back(path);
    // With every record kept and nothing new, the index holds what was
    // listed; as many distinct paths as it holds are then all of them.
    const bool all_listed =
        restored.set_aside == 0 && added.empty() && listed->size() == restored.index.files.size();
    if (!all_listed) {
      std::unordered_set<std::string_view> now(listed->begin(), listed->end());
      restored.index.files.for_each([&](const std::string& path, const auto&) {
        if (!now.contains(path)) unlisted.push_back(path);
      });
    }
  }
  const std::uint64_t moved = restored.set_aside + added.size() + unlisted.size();
  if (prefers_rebuild(moved, restored.snapshot_mtimes.size() + added.size())) {
    // Until the check's rebuild has them, answers say the index is verifying.
    restored.index.unread_left_out = present.size() + added.size() + unlisted.size();
    return 0;
  }
  // Without the walk's list a new file is unknown until the check has
  // walked: answers say the index is verifying until then.
  if (!listed) restored.index.unread_left_out = 1;
  if (present.empty() && added.empty() && unlisted.empty()) return 0;
  std::sort(present.begin(), present.end());
  std::sort(unlisted.begin(), unlisted.end());
  std::vector<std::string> reading = std::move(present);
  const std::size_t aside = reading.size();
  reading.insert(reading.end(), added.begin(), added.end());
  // Read through a private shared index: the updates keep every rule of the
  // live ones (admission, size, language), and nothing else sees it yet.
  auto shared = new_shared_index(std::move(restored.index));
  Verification v(root, shared);
  for (const auto& path : unlisted) v.remove(path);
  v.reindex(reading, "restore", {});
  restored.index = clone_live_index(*load_live_index(*shared));
  std::uint64_t read = 0, read_aside = 0;
  for (std::size_t i = 0; i < reading.size(); ++i) {
    if (restored.index.file(reading[i]) == nullptr) continue;
    ++read;
    if (i < aside) ++read_aside;
    // A file read back no longer carries the snapshot's time: the check
    // counts it as changed, whatever second the edit fell in. A new one has
    // no time there: the check counts it as new.
    if (i < aside) restored.snapshot_mtimes[reading[i]] = 0;
  }
  restored.set_aside -= std::min(restored.set_aside, read_aside);
  if (!added.empty() || !unlisted.empty())
    log::info(kTarget, fmt::format("restore: {} file(s) new since the snapshot read and {} no longer listed left out "
                                   "before serving",
                                   read - read_aside, unlisted.size()));
  return read;
}

VerifyCounts background_verify(const fs::path& root, const std::shared_ptr<SharedIndex>& shared,
                               const SnapshotMtimes& snapshot_mtimes, const VerifyOptions& options) {
  Verification v(root, shared);
  ProgressScope progress(shared->verify_progress, shared->project_generation.load());
  // The passes over every file run while the index answers (it reads as
  // ready as they start): they leave a core to the answering threads.
  IndexingPool& pool = indexing_pool();
  std::vector<std::string> deleted, changed, added, mismatched;
  // The paths the walk lists: the restore's own list when it gave one.
  std::optional<std::vector<std::string>> walked;
  const std::vector<std::string>* discovered = options.listed;
  std::uint64_t restored_files = 0;
  if (v.current()) {
    v.mark_running();
    // The published records, then those the restore left out as stale.
    std::vector<IndexedFileDigest> listed = list_indexed_file_digests(load_live_index(*shared)->files);
    const std::size_t published = listed.size();
    {
      std::unordered_set<std::string_view> in_index;
      in_index.reserve(published);
      for (const auto& d : listed) in_index.insert(d.path);
      std::vector<std::string> aside;
      for (const auto& [path, mtime] : snapshot_mtimes)
        if (!in_index.contains(path)) aside.push_back(path);
      std::sort(aside.begin(), aside.end());
      for (auto& path : aside) listed.push_back(IndexedFileDigest{std::move(path), {}, 0});
    }
    restored_files = listed.size();
    progress.set(0, listed.size());
    // The stat pass, on the pool: 0 as recorded, 1 changed, 2 gone, 4 new
    // since the snapshot (read before serving), and after the walk 3 for a
    // file it no longer lists. A file left out is changed unless gone.
    std::vector<std::uint8_t> verdict(listed.size(), 0);
    pool.parallel_for_leaving_a_core(listed.size(), [&](std::size_t i) {
      const IndexedFileDigest& d = listed[i];
      if (i >= published) {
        struct stat st;
        verdict[i] = ::lstat(v.disk_path(d.path).c_str(), &st) != 0 ? 2 : 1;
        return;
      }
      auto it = snapshot_mtimes.find(d.path);
      if (it == snapshot_mtimes.end()) {
        verdict[i] = check_stamp(v.disk_path(d.path), 0, 0) == StampCheck::Gone ? 2 : 4;
        return;
      }
      switch (check_stamp(v.disk_path(d.path), d.size_bytes, it->second)) {
        case StampCheck::Same: break;
        case StampCheck::Moved: verdict[i] = 1; break;
        case StampCheck::Gone: verdict[i] = 2; break;
      }
    });
    std::unordered_set<std::string_view> known;
    known.reserve(listed.size());
    for (const auto& d : listed) known.insert(d.path);
    if (discovered == nullptr) {
      auto found = discovery::discover_files(root);
      if (found.ok()) {
        walked.emplace();
        walked->reserve(found->size());
        for (auto& f : *found) walked->push_back(std::move(f.relative_path));
        discovered = &*walked;
      } else {
        log::warn(kTarget, fmt::format("stat_check_files: discover_files failed: {}", found.error().message()));
      }
    }
    if (discovered != nullptr) {
      std::unordered_set<std::string_view> listed_now;
      listed_now.reserve(discovered->size());
      for (const std::string& path : *discovered) {
        listed_now.insert(path);
        if (!known.contains(path)) added.push_back(path);
      }
      // Present but no longer listed (a link now, or newly ignored): it leaves too.
      for (std::size_t i = 0; i < listed.size(); ++i)
        if (verdict[i] != 2 && !listed_now.contains(listed[i].path)) verdict[i] = 3;
    }
    for (int kind : {2, 3}) {
      for (std::size_t i = 0; i < listed.size(); ++i)
        if (verdict[i] == kind) deleted.push_back(listed[i].path);
    }
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (verdict[i] == 1) changed.push_back(listed[i].path);
    std::vector<std::string> read_new;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (verdict[i] == 4) read_new.push_back(listed[i].path);
    // Those are of the disk's side only, as the walk's news are.
    restored_files -= read_new.size();
    added.insert(added.begin(), read_new.begin(), read_new.end());
  }
  VerifyCounts& counts = v.counts();
  counts.changed = changed.size();
  counts.deleted = deleted.size();
  counts.added = added.size();

  // Each file of either side counts once it is settled: at once when the
  // stat pass found it as recorded, else once read again or removed.
  const std::uint64_t moved = changed.size() + deleted.size() + added.size();
  const std::uint64_t all = restored_files + added.size();
  progress.set(all - moved, all);
  if (v.current() && discovered && prefers_rebuild(moved, all)) {
    log::info(kTarget, fmt::format("restore check: {} of {} files changed since the snapshot; rebuilding the index "
                                   "from the disk while the restored one answers",
                                   moved, all));
    progress.set(0, discovered->size());
    discovered = nullptr;
    walked.reset();
    Result<ReloadOutcome> built = Error("not started");
    try {
      built = build_reload_data(*shared, root, ReloadGuard{options.stop, &progress.checked()});
    } catch (...) {
      built = Error(exception_message(std::current_exception(), "unknown error"));
    }
    if (built.ok() && *built == ReloadOutcome::Published) {
      counts.rebuilt = true;
      if (options.caught_up) options.caught_up();
      log_summary(counts, progress);
      return counts;
    }
    if (built.ok() || !v.current()) {
      counts.stopped = true;
      log_summary(counts, progress);
      return counts;
    }
    // The tree may have grown past the limits: the restored index is
    // brought up to date file by file instead.
    log::warn(kTarget, fmt::format("restore check: the rebuild failed ({}); reading the changed files instead",
                                   built.error().message()));
    progress.set(all - moved, all);
  }
  discovered = nullptr;
  walked.reset();

  for (const auto& p : deleted) {
    if (!v.current()) break;
    v.remove(p);
    progress.tick();
  }
  if (v.current()) v.reindex(changed, "background_verify", [&] { progress.tick(); });
  if (v.current()) v.reindex(added, "background_verify", [&] { progress.tick(); });
  if (v.current()) v.mark_caught_up();
  if (v.current() && options.caught_up) options.caught_up();

  // Stored content against its own hash: a record that does not match is
  // dropped and read again from disk (the disk may well match the hash, so
  // a plain re-read would keep the bad record).
  std::vector<std::string> corrupt;
  if (v.current()) {
    std::vector<std::pair<const std::string*, const IndexedFile*>> records;
    std::shared_ptr<const LiveIndex> version = load_live_index(*shared);
    records.reserve(version->files.size());
    version->files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
      records.emplace_back(&key, f.get());
    });
    std::vector<std::uint8_t> bad(records.size(), 0);
    pool.parallel_for_leaving_a_core(records.size(), [&](std::size_t i) {
      bad[i] = hash::sha256_hex(records[i].second->content) != records[i].second->content_hash ? 1 : 0;
    });
    for (std::size_t i = 0; i < records.size(); ++i)
      if (bad[i] != 0) corrupt.push_back(*records[i].first);
    std::sort(corrupt.begin(), corrupt.end());
  }
  for (const auto& p : corrupt) {
    if (!v.current()) break;
    log::warn(kTarget, fmt::format("background_verify: stored content of {} does not match its hash; re-reading", p));
    v.remove(p);
  }
  if (v.current()) v.reindex(corrupt, "background_verify content check", {});
  mismatched = corrupt;
  if (v.current()) {
    const std::vector<IndexedFileDigest> listed = list_indexed_file_digests(load_live_index(*shared)->files);
    const std::vector<std::size_t> positions = spot_check_positions(listed.size());
    std::vector<std::uint8_t> differs(positions.size(), 0);
    pool.parallel_for_leaving_a_core(positions.size(), [&](std::size_t k) {
      const IndexedFileDigest& d = listed[positions[k]];
      struct stat st;
      if (::lstat(v.disk_path(d.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        differs[k] = 1;
        return;
      }
      Result<std::string> bytes = platform::read_file(v.disk_path(d.path));
      if (bytes.ok() && hash::sha256_hex(*bytes) != d.content_hash) differs[k] = 1;
    });
    std::vector<std::string> spot;
    for (std::size_t k = 0; k < positions.size(); ++k)
      if (differs[k] != 0) spot.push_back(listed[positions[k]].path);
    if (v.current()) v.reindex(spot, "background_verify spot-check", {});
    mismatched.insert(mismatched.end(), spot.begin(), spot.end());
  }
  if (v.current()) record_snapshot_verify_result(*shared, mismatched);
  counts.mismatched = mismatched.size();
  log_summary(counts, progress);
  return counts;
}

}  // namespace tessarin::live_index::persist
