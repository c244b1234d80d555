// The snapshot file `.tessarin/index.bin`: writing it whole through a
// synced temporary file, loading it with a version check, setting a bad one
// aside in `.tessarin/quarantine/index-snapshots`, removing it on reset, and
// the checkpoint interval setting. A snapshot is served only when this
// user's tessarin wrote it where it lies: the writer stamps the file's own
// inode number and birth time into its head, and a reader serves nothing
// from a file whose stamp is not its own, or that another user owns or
// may write.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "live_index/persist/codec.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

struct SnapshotWriteSummary {
  std::filesystem::path path;  // the final index.bin
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::array<std::uint64_t, 4> file{};  // as SnapshotOnDisk::file, once renamed
};

// Temporaries of writers that no longer run are removed as well, unlisted.
struct SnapshotResetOutcome {
  std::vector<std::filesystem::path> removed;  // index.bin, then index.bin.tmp
  std::vector<std::filesystem::path> missing;
};

struct IndexedFileDigest {
  std::string path;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
  bool operator==(const IndexedFileDigest&) const = default;
};

std::filesystem::path snapshot_path(const std::filesystem::path& root);
std::filesystem::path snapshot_tmp_path(const std::filesystem::path& root);
std::filesystem::path snapshot_quarantine_dir(const std::filesystem::path& root);

// Under the process-wide write lock: the data folder (never a link: a
// linked one is skipped with a warning), a temporary
// `index.bin.tmp.{pid}.{n}` unique to the write (created exclusively, never
// through a link, mode 0600), the snapshot streamed into it from the
// records (never whole in memory), stamped with the temporary's own
// inode number and birth time and synced, renamed over `index.bin`, and
// the folder synced. `index.bin` is either untouched or replaced whole; a
// failed write removes its temporary, and temporaries of writers that no
// longer run are removed first. `trigrams` and `ref_maps`, when given, are
// the trigram index and the reference maps of the same version as `files`.
Result<SnapshotWriteSummary> write_index_snapshot(const FileMap& files, const std::filesystem::path& root,
                                                  const TrigramIndex* trigrams = nullptr,
                                                  const IndexRefMaps* ref_maps = nullptr);

// The text of a write refused because the published version is the empty
// placeholder of a build still to come: restored, it would read as Ready
// with no files.
inline constexpr std::string_view kIndexNotLoadedText = "index not loaded yet; snapshot not written";

inline constexpr std::string_view kNoRootText = "index has no project root; snapshot not written";

// The text of a write refused while a restored index is still checked
// against the disk: only a checked index is written.
inline constexpr std::string_view kIndexVerifyingText = "index is still being verified; snapshot not written";

// write_index_snapshot of the version published now, its trigram index
// and reference maps included (its file map shares the records, so nothing is held while the
// bytes are made), under that
// version's own root: a switch of project between reading the root and
// the version cannot put one folder's files into another's snapshot.
Result<SnapshotWriteSummary> write_current_snapshot(const SharedIndex& shared);

// write_current_snapshot unless the snapshot on disk is the one this
// process last wrote or restored and the published files are still those it
// holds: then nothing is written and the answer is none. Judged once any
// write under way has ended, so a write of the same files counts.
Result<std::optional<SnapshotWriteSummary>> write_snapshot_if_changed(const SharedIndex& shared);

// The same, but the snapshot this process last wrote or restored counts
// whatever became of its file since: the background checkpoint, which
// leaves a removed or replaced file to the end of the session.
Result<std::optional<SnapshotWriteSummary>> write_snapshot_if_unwritten(const SharedIndex& shared);

// The snapshot of `root`, or nothing: a missing or unreadable file
// silently; a linked data folder, a link or anything but a regular file,
// and a file this user's tessarin did not write there (another owner,
// writable by group or others, more than one link, a stamp not its own)
// with a warning, left where it is; a file that does not decode or has
// another version after logging and quarantine.
// `file`, when given, gets the identity of the file read (as SnapshotOnDisk::file);
// `phases` the read and the decode's steps. `ref_maps_later` as for
// decode_index_snapshot: the caller then reads that section itself, and
// hands a fault it finds there to quarantine_snapshot_of.
std::optional<IndexSnapshot> load_index_snapshot(const std::filesystem::path& root,
                                                 std::array<std::uint64_t, 4>* file = nullptr,
                                                 PhaseLog* phases = nullptr, bool ref_maps_later = false);

// The snapshot file `file` names (as load_index_snapshot gave it) set aside
// as one that does not decode, with `text` as the fault; nothing when the
// root's snapshot is another file by now.
void quarantine_snapshot_of(const std::filesystem::path& root, const std::array<std::uint64_t, 4>& file,
                            std::string_view text);

// Copies `bytes` and a JSON description next to the other bad snapshots and
// then deletes the active file (`.tessarin/index.bin` of a root), nothing
// reached through a link; logs what it did or why it could not.
void quarantine_bad_snapshot(const std::filesystem::path& active_path, std::string_view bytes, std::string_view reason,
                             std::string_view detail);
void log_snapshot_quarantined(const std::filesystem::path& path, const std::filesystem::path& quarantine_path,
                              std::string_view reason);

Result<SnapshotResetOutcome> remove_index_snapshot_files(const std::filesystem::path& root);

// The value of TESSARIN_CHECKPOINT_INTERVAL_SECS as an interval: none when
// unset, off or not a number; otherwise clamped to 30..3600 seconds.
std::optional<std::chrono::seconds> parse_checkpoint_interval(const std::optional<std::string>& value);

// Path, content hash and size of every file, in byte order of the paths.
std::vector<IndexedFileDigest> list_indexed_file_digests(const FileMap& files);

// Test seam: runs under the write lock, just before index.bin.tmp is written.
void set_snapshot_write_hook_for_testing(std::function<void()> hook);

// Test seams for a load: whether it may map the file (else it reads a copy,
// as where no lease can be had), and a hook run once it has mapped it,
// before any byte is read.
void set_snapshot_mapping_for_testing(bool allowed);
void set_snapshot_mapped_hook_for_testing(std::function<void()> hook);

}  // namespace tessarin::live_index::persist
