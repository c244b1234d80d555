// The per-file freshness guard: before a file is used, bring its index entry
// up to date when the disk has moved on. Tools, edit preparation and the
// reconciliation sweeps share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"

namespace tessarin::live_index {
class SharedIndex;
struct IndexedFile;
}
namespace tessarin::discovery {
class DiscoveryFilter;
}

namespace tessarin::watcher {

enum class FreshnessKind : std::uint8_t {
  Current = 0,          // index agrees with the disk, or the language is unknown
  Refreshed = 1,        // re-read: unchanged content (time touched) or re-indexed
  Missing = 2,          // gone from disk; its removal was attempted
  StaleGeneration = 3,  // the index was reloaded since the caller's generation
  ReadFailed = 4,       // the file exists but could not be read; `error` says why
};

struct FreshnessOutcome {
  FreshnessKind kind = FreshnessKind::Current;
  std::string error;  // ReadFailed only
  bool operator==(const FreshnessOutcome&) const = default;
};

// The result of re-reading one file with retries while it is missing.
enum class ReindexKind : std::uint8_t { HashSkip, Reindexed, ReadFailed, RemovedMissing };
struct ReindexOutcome {
  ReindexKind kind = ReindexKind::HashSkip;
  std::string error;  // ReadFailed only
  bool operator==(const ReindexOutcome&) const = default;
};

// Re-reads `absolute_path` into the index under `relative_path`; while it is
// missing, retries after 50, 200 and 500 ms, then removes the entry.
ReindexOutcome reindex_or_remove_missing_file(const std::shared_ptr<live_index::SharedIndex>& index,
                                              const std::string& relative_path,
                                              const std::filesystem::path& absolute_path, parsing::LanguageId language,
                                              std::uint64_t generation,
                                              const discovery::DiscoveryFilter* filter = nullptr);

// One file found missing when its event was applied.
struct MissingFile {
  std::string relative_path;
  std::filesystem::path absolute_path;
  parsing::LanguageId language;
};

// The same for many files at once: they share one ladder of pauses, so a
// batch holding many vanished files waits 750 ms in all, not per file.
void reindex_or_remove_missing_files(const std::shared_ptr<live_index::SharedIndex>& index,
                                     std::vector<MissingFile> files, std::uint64_t generation,
                                     const discovery::DiscoveryFilter* filter = nullptr);

// The language of a file name's extension: the text after its last ".", a
// leading dot not counting.
std::optional<parsing::LanguageId> language_of_file_name(const std::filesystem::path& path);

// Whether the entry at `path` (not followed if a link) is a regular file
// whose time and size prove it still holds what `file` was read from: the
// guard would find it current without reading it. One lstat, so a caller
// can skip resolving the path for a file that has not moved on.
bool regular_file_proves_unchanged(const std::filesystem::path& path, const live_index::IndexedFile& file);

// Checks one file against the disk and refreshes its entry when stale. A
// `relative_path` not spelled as the index spells paths (an empty, "." or
// ".." name) is Current untouched: no entry is made under another spelling.
// `generation` is the index's reload generation the caller observed;
// `filter` judges admission (made per update when null).
FreshnessOutcome freshness_guard(const std::string& relative_path, const std::filesystem::path& absolute_path,
                                 const std::shared_ptr<live_index::SharedIndex>& index, std::uint64_t generation,
                                 const discovery::DiscoveryFilter* filter = nullptr);

// The read tools' step before a read: resolves `path` inside `root` and runs
// the guard. True when the file was re-read from disk or dropped as gone.
// No guard runs without a path or root, on an index that is not Ready, for a
// path that resolves outside the root, or for one neither indexed nor on disk.
bool refresh_if_stale(const std::shared_ptr<live_index::SharedIndex>& index,
                      const std::optional<std::filesystem::path>& root, std::optional<std::string_view> path);

}  // namespace tessarin::watcher
