// Tee snapshots: before an edit overwrites a file, its current content goes
// to .tessarin/tee under the nearest folder that holds ".git" or
// ".tessarin". Taking the snapshot never stops the write; every problem
// becomes a note. A writer that replaces the file by a rename may keep the
// replaced file itself there (a second link: no bytes written, no blocks
// freed by the rename); one that writes in place always gets a copy.
// Retention orders snapshots by the time in their names, since a link
// keeps the original's modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"

struct stat;

namespace tessarin::edit_safety {

inline constexpr std::uint64_t kTeeSizeCap = 1048576;
inline constexpr std::size_t kTeeRetention = 20;

struct TeeSnapshot {
  std::filesystem::path original;
  std::filesystem::path snapshot;
  std::filesystem::path root;
  bool linked = false;  // the replaced file itself, not a copy
};

// How a snapshot may hold the old content: a copy, or, for a writer that
// replaces the file by a rename, the file's own inode where the file
// system allows (else a copy).
enum class TeeForm : std::uint8_t { Copy, LinkReplaced };
struct TeeNotTaken {};
struct TeeSkippedTooLarge {
  std::uint64_t size = 0;
  std::uint64_t cap = kTeeSizeCap;
};
struct TeeWarning {
  std::string message;
};
using TeeOutcome = std::variant<TeeSnapshot, TeeNotTaken, TeeSkippedTooLarge, TeeWarning>;

// The nearest folder from `start` upward with an entry ".git" or ".tessarin"
// (of any kind, not followed). The walk stops at `boundary` when it passes
// it, which then is the root; with no marker and no boundary on the way, the
// root is `start`.
std::filesystem::path find_tee_root(const std::filesystem::path& start,
                                    const std::optional<std::filesystem::path>& boundary);

TeeOutcome take_tee_snapshot(const std::filesystem::path& original, const std::filesystem::path& root);
// The same for an original the caller holds open (read from offset 0);
// `st` is its fstat.
TeeOutcome take_tee_snapshot_from(int fd, const struct stat& st, const std::filesystem::path& original,
                                  const std::filesystem::path& root, TeeForm form = TeeForm::Copy);

// The same under a name chosen beforehand (tee_snapshot_file_name) and
// without the retention walk, for a writer that snapshots many files and
// prunes once after them.
TeeOutcome take_tee_snapshot_named(int fd, const struct stat& st, const std::filesystem::path& original,
                                   const std::filesystem::path& root, const std::string& name,
                                   TeeForm form = TeeForm::Copy);

// A linked snapshot of a write that did not happen would follow the live
// file from now on: it becomes a copy under the same name, or, when no copy
// can be made, goes (false). A copy is left as it is.
bool keep_linked_snapshot_as_copy(TeeOutcome& outcome);

// "{ms}-{sequence, six digits at least}-{file name, sanitised}", the name cut
// where the whole would pass the longest name a folder takes.
std::string tee_snapshot_file_name(const std::filesystem::path& original);
// Keeps the 20 newest regular files: by the time and sequence in a
// snapshot's name, by modification time for any other file, then by name.
Result<void> prune_tee_snapshots(const std::filesystem::path& tee_dir);

std::string tee_display_path(const std::filesystem::path& root, const std::filesystem::path& path);
std::string format_tee_snapshot_line(const TeeSnapshot& snapshot);
std::optional<std::string> tee_note(const TeeOutcome& outcome);

}  // namespace tessarin::edit_safety
