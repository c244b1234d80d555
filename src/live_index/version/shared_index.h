// The handle of one project's index: the current version with its status
// view and file list, the generation counters, the git-history slot and the
// pre-edit symbol table. Readers load slots without waiting on a writer's
// work; every change takes writer_lock, copies the current version, changes
// the copy and publishes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "live_index/ranking/noise.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/store.h"

namespace tessarin::discovery {
class DiscoveryFilter;
}

namespace tessarin::live_index {

// A slot holding one counted reference. The lock covers only the pointer
// copy or swap, never a destructor, so a load waits at most for another
// pointer copy. (GCC 12's atomic<shared_ptr> ends its load with a relaxed
// unlock, a data race that ThreadSanitizer reports.)
template <typename T>
class SwapSlot {
 public:
  explicit SwapSlot(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard guard(lock_);
    return v_;
  }
  // The previous value is released after the lock.
  void store(std::shared_ptr<const T> v) {
    std::lock_guard guard(lock_);
    v_.swap(v);
  }
  // store(v) while the slot holds `expected`; whether it did.
  bool replace(const T* expected, std::shared_ptr<const T> v) {
    std::lock_guard guard(lock_);
    if (v_.get() != expected) return false;
    v_.swap(v);
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const T> v_;
};

enum class IndexState : std::uint8_t { Empty = 0, Loading = 1, Ready = 2, Degraded = 3 };
std::string_view index_state_word(IndexState state);

struct IndexStatusView {
  IndexState state = IndexState::Empty;
  std::optional<std::string> degraded_reason;
  std::uint64_t generation = 0;
  std::uint64_t file_count = 0;
  std::uint64_t parsed_count = 0;
  std::uint64_t partial_count = 0;
  std::uint64_t failed_count = 0;
  std::uint64_t total_symbols = 0;
  std::vector<std::string> partial_paths;
  std::vector<std::string> unexpected_partial_paths;
  std::uint64_t unexpected_partial_count = 0;
  std::vector<std::string> expected_vendor_partial_paths;
  std::uint64_t expected_vendor_partial_count = 0;
  std::vector<std::pair<std::string, std::string>> failed_files;
  std::uint64_t indexed_count = 0;
  std::uint64_t metadata_only_count = 0;
  std::uint64_t hard_skipped_count = 0;
  std::chrono::nanoseconds load_duration{0};
  std::chrono::system_clock::time_point updated_at;
  std::chrono::system_clock::time_point built_at;
  std::optional<std::filesystem::path> root;
  std::optional<std::string> empty_reason;
  SnapshotVerifyState snapshot_verify_state = VerifyNotNeeded{};
  bool is_empty = true;
  IndexLoadSource load_source = IndexLoadSource::EmptyBootstrap;
  std::uint64_t unread_left_out = 0;
};

struct FileEntry {
  std::string path;
  std::uint64_t symbol_count = 0;
  NoiseClass noise_class = NoiseClass::None;
  parsing::LanguageId language = parsing::LanguageId::Rust;
};

struct FileEntryList {
  std::vector<FileEntry> entries;  // ascending path
  std::uint64_t file_count = 0;
  std::uint64_t total_symbols = 0;
};

IndexStatusView build_index_status_view(const LiveIndex& index, std::uint64_t generation);
FileEntryList list_file_entries(const LiveIndex& index);

struct PreEditSymbol {
  std::string name;
  std::string kind;  // display word
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  bool operator==(const PreEditSymbol&) const = default;
};

// The summaries of one published version, built on first use: building
// them walks and sorts every file, which a single-file change should not pay.
class PublishedSummaries {
 public:
  PublishedSummaries(std::shared_ptr<const LiveIndex> index, std::uint64_t generation)
      : index_(std::move(index)), generation_(generation) {}
  // The summaries of `prev` for a version that differs from prev's only in
  // what neither summary shows: same generation, and what prev has built
  // already is shared instead of built again.
  PublishedSummaries(std::shared_ptr<const LiveIndex> index, const PublishedSummaries& prev);
  // The summaries of a version that differs from prev's (the version it
  // was copied from) in the one file `before` (null: absent) became `after`
  // (null: removed). While that file parses cleanly on both sides, the
  // status view comes from the last view built, corrected by the changes
  // since, instead of a walk over every file.
  PublishedSummaries(std::shared_ptr<const LiveIndex> index, std::uint64_t generation, const PublishedSummaries& prev,
                     const IndexedFile* before, const IndexedFile* after);
  std::shared_ptr<const IndexStatusView> status_view() const;
  std::shared_ptr<const FileEntryList> file_entries() const;
  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<const LiveIndex>& index() const { return index_; }

 private:
  std::shared_ptr<const LiveIndex> index_;
  std::uint64_t generation_;
  mutable std::mutex view_mu_, entries_mu_;
  mutable std::shared_ptr<const IndexStatusView> view_;
  mutable std::shared_ptr<const FileEntryList> entries_;
  // An earlier version's view and what changed since; the lists of partial
  // and failed files are unchanged by then.
  struct Carried {
    std::shared_ptr<const IndexStatusView> view;
    std::shared_ptr<const std::vector<SkippedFile>> skipped;  // the files that view counted
    std::int64_t symbols = 0;
    std::int64_t parsed = 0;
  };
  mutable std::optional<Carried> carried_;  // dropped once the view is built
};

// The version a restore published before its reference maps were made,
// until they are in: load_live_index sees that version, waits here, and
// loads again. Only a reader that needs none of those maps (symbol search)
// takes the version as it is.
class RefMapsLatch {
 public:
  // Whether `v` is a version published ahead of its maps. After the maps
  // are in, a later version at the same address reads as one too; waiting
  // then returns at once.
  bool awaits(const LiveIndex* v) const { return v != nullptr && awaited_.load(std::memory_order_acquire) == v; }
  // Until the maps of the awaited version are in.
  void wait() const;
  // Until a reader waits for the maps, or `grace` has passed since the
  // latch closed: the first answers after the publication need none of
  // them, and their making would share the machine with those answers.
  void wait_for_demand(std::chrono::milliseconds grace) const;
  // Before `v` is published.
  void close_for(const LiveIndex* v);
  void open();

 private:
  std::atomic<const LiveIndex*> awaited_{nullptr};
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  mutable std::condition_variable demanded_;
  bool open_ = true;
  mutable bool waited_for_ = false;
  std::chrono::steady_clock::time_point closed_at_;
};

// The snapshot file on disk as this process last wrote or restored it: a
// digest of the files it holds, their root, and the file's identity then
// (device, inode, size, modification time in nanoseconds).
struct SnapshotOnDisk {
  std::string files_digest;
  std::filesystem::path root;
  std::array<std::uint64_t, 4> file{};
  bool operator==(const SnapshotOnDisk&) const = default;
};

class SharedIndex {
 public:
  explicit SharedIndex(LiveIndex index);
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;

  SwapSlot<LiveIndex> current;
  SwapSlot<PublishedSummaries> summaries;
  std::atomic<std::uint64_t> next_generation{1};
  std::atomic<std::uint64_t> project_generation{0};
  std::atomic<std::uint64_t> index_folder_generation{0};
  std::atomic<std::uint64_t> stale_rejections{0};
  SwapSlot<GitTemporalIndex> git_temporal;
  std::mutex pre_edit_symbols_lock;
  std::unordered_map<std::string, std::vector<PreEditSymbol>> pre_edit_symbols;
  std::mutex writer_lock;
  RefMapsLatch ref_maps_latch;
  VerifyProgress verify_progress;
  // Kept by the snapshot's writers, which see the index as const.
  mutable std::mutex snapshot_on_disk_lock;
  mutable std::optional<SnapshotOnDisk> snapshot_on_disk;
  // Contents this server is writing and then indexing itself (path to the
  // sha256 of the bytes, OwnIndexing): the watcher leaves a file holding
  // one of them to that re-index instead of parsing it a second time.
  mutable std::mutex own_indexing_lock;
  std::unordered_multimap<std::string, std::string> own_indexing;

  // Takes a path's pre-edit list out of the table.
  std::optional<std::vector<PreEditSymbol>> take_pre_edit_symbols(const std::string& path);
};

std::shared_ptr<SharedIndex> new_shared_index(LiveIndex index);

// Registers, for its lifetime, that the caller writes `digest`'s bytes to
// `path` and indexes them itself (see SharedIndex::own_indexing).
class OwnIndexing {
 public:
  OwnIndexing(SharedIndex& shared, std::string path, std::string digest);
  ~OwnIndexing();
  OwnIndexing(const OwnIndexing&) = delete;
  OwnIndexing& operator=(const OwnIndexing&) = delete;

 private:
  SharedIndex& shared_;
  std::string path_;
  std::string digest_;
};
// The caller holds writer_lock.
void publish_index(SharedIndex& shared, LiveIndex index);

struct IndexRefMaps;
// publish_index for a version whose five maps over reference and symbol
// indices (IndexRefMaps, and the path maps a restore left with them) are
// still to come, empty meanwhile: until
// complete_ref_maps, load_live_index waits. Returns the version published.
// The caller holds writer_lock and calls complete_ref_maps in any case.
std::shared_ptr<const LiveIndex> publish_index_before_ref_maps(SharedIndex& shared, LiveIndex index);
// The maps of `version` in: a copy of it holding them replaces it, with the
// same generation, while it is still the current version; then the waiting
// readers go on. Takes no writer_lock: a writer holding it may be waiting
// in load_live_index, and none can publish a version made from `version`.
void complete_ref_maps(SharedIndex& shared, const std::shared_ptr<const LiveIndex>& version, IndexRefMaps maps);

// The current version once its reference maps are in.
std::shared_ptr<const LiveIndex> load_live_index(const SharedIndex& shared);
// The current version even while its reference maps are still to come
// (their members empty then, and the path maps left with them): for a
// reader of none of them.
std::shared_ptr<const LiveIndex> load_live_index_before_ref_maps(const SharedIndex& shared);
std::shared_ptr<const IndexStatusView> load_index_status_view(const SharedIndex& shared);
// What gates a call, as the published status view shows it: the state, why
// it is degraded, and the files a restore's check has still to read. Read
// off the version itself, since the view is built by a walk over every
// file, which the first call after each publication would otherwise wait for.
struct IndexGate {
  IndexState state = IndexState::Empty;
  std::optional<std::string> degraded_reason;
  std::uint64_t unread_left_out = 0;
};
IndexGate load_index_gate(const SharedIndex& shared);
std::shared_ptr<const FileEntryList> load_file_entries(const SharedIndex& shared);
std::shared_ptr<const GitTemporalIndex> load_git_temporal_state(const SharedIndex& shared);

// Stores `record` when `observed_generation` is still the project's
// generation; otherwise counts a stale rejection and drops it.
bool publish_git_temporal_state(SharedIndex& shared, GitTemporalIndex record, std::uint64_t observed_generation);

// Single-file updates and their freshness guards.
//
// Removed: the file stayed missing through the retries of
// watcher::reindex_or_remove_missing_file and its removal was attempted.
// NotAdmitted: the load would not index the file (over 1 MiB, binary, an
// artifact), so it was not read whole and its old entry was removed
// (a removal the generation check may have turned away).
enum class WatcherUpdateKind : std::uint8_t {
  HashSkipped = 0,
  Reindexed = 1,
  NotFound = 2,
  Removed = 3,
  ReadFailed = 4,
  NotAdmitted = 5,
};
struct WatcherUpdateOutcome {
  WatcherUpdateKind kind = WatcherUpdateKind::HashSkipped;
  std::string error;  // ReadFailed
  bool operator==(const WatcherUpdateOutcome&) const = default;
};

void remove_indexed_file(SharedIndex& shared, const std::string& path);
void replace_indexed_file(SharedIndex& shared, const std::string& path, IndexedFile file);
// The same for many files at once, published as one version; when that
// fails, file by file.
void replace_indexed_files(SharedIndex& shared, std::vector<std::pair<std::string, IndexedFile>> files);
bool apply_watcher_removal(SharedIndex& shared, const std::string& path, std::uint64_t expected_generation);
void apply_mtime_touch(SharedIndex& shared, const std::string& path, std::uint64_t mtime,
                       std::uint64_t expected_generation);
// The same with the whole stamp of a read that found the bytes unchanged
// (stamp_file_time): a racy stamp becomes settled once its time is far
// enough behind, so that times alone decide again.
void apply_stamp_touch(SharedIndex& shared, const std::string& path, const struct timespec& mtime,
                       std::uint64_t read_at, std::uint64_t expected_generation);
// Re-reads one file and re-indexes it when its content changed. The full
// build's admission comes first: a path its walk would not list (a link, a
// hidden or ignored path, no regular file), a file opened elsewhere than
// below the canonical root, and one over the hard size bound or binary are
// never read whole, and their old entry goes. Used by the watcher, the
// freshness guard and verification. `reader` names the caller in the
// read-failure warning; `filter` (made from the index's root when null)
// judges the path.
WatcherUpdateOutcome apply_indexed_file_update(const std::shared_ptr<SharedIndex>& shared,
                                               const std::string& relative_path,
                                               const std::filesystem::path& absolute_path, parsing::LanguageId language,
                                               std::uint64_t expected_generation, std::string_view reader = "watcher",
                                               const discovery::DiscoveryFilter* filter = nullptr);

// The root a filter for `absolute_path` (the file of `relative_path`)
// starts from: the index's root, else the path with the relative one cut off.
std::filesystem::path admission_root(const LiveIndex& index, const std::string& relative_path,
                                     const std::filesystem::path& absolute_path);
// Puts the text into the current version's empty_reason slot and rebuilds
// the status view (same generation) so that it shows the text.
void record_empty_reason(SharedIndex& shared, std::string text);
void record_snapshot_verify_result(SharedIndex& shared, std::vector<std::string> mismatched_paths);

struct VerifyCount {
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
};
// The check of a restored index under way for the current project, if any.
std::optional<VerifyCount> running_verify_count(const SharedIndex& shared);

// Test seam: runs inside the guarded mutation step, after the copy is made.
void set_mutation_fault_for_testing(std::function<void(const std::string& path)> fault);

}  // namespace tessarin::live_index
