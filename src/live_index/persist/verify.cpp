#include "live_index/persist/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/discover.h"
#include "hash/sha256.h"
#include "live_index/persist/snapshot.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::live_index::persist {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::persist";

std::optional<parsing::LanguageId> language_of(const std::string& relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(relative_path) : std::string_view(relative_path).substr(slash + 1);
  auto ext = discovery::file_extension(name);
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return parsing::language_from_extension(*ext);
}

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

  // Re-reads one file into the index; a file without a known language is
  // left alone.
  void reindex(const std::string& path, std::string_view context) {
    const std::optional<parsing::LanguageId> language = language_of(path);
    if (!language) return;
    WatcherUpdateOutcome r =
        apply_indexed_file_update(shared_, path, disk_path(path), *language, generation_, context);
    if (r.kind == WatcherUpdateKind::NotFound) {
      log::warn(kTarget, fmt::format("{}: failed to read {}: file not found", context, path));
    }
  }

  fs::path disk_path(const std::string& relative) const { return root_ / relative; }
  std::uint64_t generation() const { return generation_; }
  VerifyCounts& counts() { return counts_; }
  const std::shared_ptr<SharedIndex>& shared() const { return shared_; }

 private:
  fs::path root_;
  std::shared_ptr<SharedIndex> shared_;
  std::uint64_t generation_;
  VerifyCounts counts_;
};

}  // namespace

std::vector<std::size_t> spot_check_positions(std::size_t n) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  const std::size_t k = std::clamp<std::size_t>((n + 9) / 10, 1, n);
  const std::size_t step = n / k;
  for (std::size_t at = 0; at < n; at += step) out.push_back(at);
  return out;
}

VerifyCounts background_verify(const fs::path& root, const std::shared_ptr<SharedIndex>& shared,
                               const SnapshotMtimes& snapshot_mtimes) {
  Verification v(root, shared);
  std::vector<std::string> deleted, changed, added, mismatched;
  if (v.current()) {
    v.mark_running();
    const std::vector<IndexedFileDigest> listed = list_indexed_file_digests(load_live_index(*shared)->files);
    std::unordered_set<std::string_view> known;
    known.reserve(listed.size());
    for (const auto& d : listed) {
      known.insert(d.path);
      struct stat st;
      if (::lstat(v.disk_path(d.path).c_str(), &st) != 0) {
        deleted.push_back(d.path);
        continue;
      }
      const std::uint64_t disk_mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
      auto it = snapshot_mtimes.find(d.path);
      const std::uint64_t recorded = it == snapshot_mtimes.end() ? 0 : it->second;
      if (disk_mtime != recorded || static_cast<std::uint64_t>(st.st_size) != d.size_bytes) changed.push_back(d.path);
    }
    auto discovered = discovery::discover_files(root);
    if (discovered.ok()) {
      std::unordered_set<std::string_view> listed_now;
      listed_now.reserve(discovered->size());
      for (const auto& f : *discovered) {
        listed_now.insert(f.relative_path);
        if (!known.contains(f.relative_path)) added.push_back(f.relative_path);
      }
      // Present but no longer listed (a link now, or newly ignored): it leaves too.
      const std::unordered_set<std::string> gone(deleted.begin(), deleted.end());
      for (const auto& d : listed) {
        if (!listed_now.contains(d.path) && !gone.contains(d.path)) {
          deleted.push_back(d.path);
          std::erase(changed, d.path);
        }
      }
    } else {
      log::warn(kTarget, fmt::format("stat_check_files: discover_files failed: {}", discovered.error().message()));
    }
  }
  for (const auto& p : deleted) {
    if (!v.current()) break;
    v.remove(p);
  }
  for (const auto* list : {&changed, &added}) {
    for (const auto& p : *list) {
      if (!v.current()) break;
      v.reindex(p, "background_verify");
    }
  }
  // Stored content against its own hash: a record that does not match is
  // dropped and read again from disk (the disk may well match the hash, so
  // a plain re-read would keep the bad record).
  std::vector<std::string> corrupt;
  if (v.current()) {
    load_live_index(*shared)->files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
      if (hash::sha256_hex(f->content) != f->content_hash) corrupt.push_back(key);
    });
    std::sort(corrupt.begin(), corrupt.end());
  }
  for (const auto& p : corrupt) {
    if (!v.current()) break;
    log::warn(kTarget, fmt::format("background_verify: stored content of {} does not match its hash; re-reading", p));
    v.remove(p);
    v.reindex(p, "background_verify content check");
  }
  mismatched = corrupt;
  if (v.current()) {
    const std::vector<IndexedFileDigest> listed = list_indexed_file_digests(load_live_index(*shared)->files);
    for (std::size_t at : spot_check_positions(listed.size())) {
      if (!v.current()) break;
      const IndexedFileDigest& d = listed[at];
      struct stat st;
      if (::lstat(v.disk_path(d.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        mismatched.push_back(d.path);
        continue;
      }
      Result<std::string> bytes = platform::read_file(v.disk_path(d.path));
      if (bytes.ok() && hash::sha256_hex(*bytes) != d.content_hash) mismatched.push_back(d.path);
    }
  }
  for (std::size_t i = corrupt.size(); i < mismatched.size(); ++i) {
    if (!v.current()) break;
    v.reindex(mismatched[i], "background_verify spot-check");
  }
  if (v.current()) record_snapshot_verify_result(*shared, mismatched);
  VerifyCounts& counts = v.counts();
  counts.changed = changed.size();
  counts.deleted = deleted.size();
  counts.added = added.size();
  counts.mismatched = mismatched.size();
  log::info(kTarget, fmt::format("background verify complete: {} changed, {} deleted, {} new, {} spot-check mismatches",
                                 counts.changed, counts.deleted, counts.added, counts.mismatched));
  return counts;
}

}  // namespace tessarin::live_index::persist
