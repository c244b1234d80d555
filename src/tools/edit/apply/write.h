// The end of every edit that changes a file: the atomic write inside the
// project after a tee snapshot of the former content, and the re-index of
// the written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "edit_safety/tee.h"
#include "live_index/version/feature_hooks.h"
#include "live_index/version/shared_index.h"
#include "parsing/model.h"

namespace tessarin::tools::edit {

using edit_safety::TeeOutcome;

inline constexpr std::string_view kChangedOnDisk = "file changed on disk since it was indexed; nothing was written";

// The reason to refuse writing `after` over `before` at `path` when the new
// bytes would make a text file read as binary at the next load (a NUL byte,
// broken UTF-8 or mostly control characters in its first bytes), which
// drops it from the index; none otherwise. The caller says nothing was written.
std::optional<std::string> binary_content_refusal(std::string_view path, std::string_view before,
                                                  std::string_view after);

// Whether a write failed for a reason that may be gone at a later try: the
// file changed on disk, the disk is full, or the file-size limit was hit.
bool is_retryable_write_reason(std::string_view reason);

// What a write must hold to before it touches anything.
struct WriteGuard {
  // Canonical folder the opened parent's real path must lie in.
  std::filesystem::path containment_root;
  // Where the tee root walk stops (the repository root); none walks to the top.
  std::optional<std::filesystem::path> tee_boundary;
  // The content the edit was computed from; other bytes on disk fail the write.
  std::optional<std::string_view> expected_content;
  // The path as the agent named it, for the outside text.
  std::string display_path;
};

// The guard for a write along `route`: inside the canonical repository root
// for the identity route, inside the canonical parent the route reported
// when rerouted. Either way the target must still hold `expected_content`
// (for a reroute: the worktree copy equals the indexed bytes the edit was
// computed from).
Result<WriteGuard> write_guard_for(const live_index::WriteRoute& route, const std::filesystem::path& repo_root,
                                   std::string_view display_path, std::optional<std::string_view> expected_content);

// A temporary a write is about to rename into place: the write it is for,
// its name in that write's folder, and the file it is (the one the target
// becomes: its number, and its birth time, since a number is handed to a
// new file once this one is gone).
struct StagedTemporary {
  std::size_t write = 0;
  std::string name;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth_ns = 0;  // 0: the file system keeps none
};
// Told the temporaries of a run of writes before the first of them is
// renamed; its error stops those writes before any rename, as their reason.
using BeforeRenames = std::function<Result<void>(const std::vector<StagedTemporary>&)>;

// The snapshot outcome, or the error whose message is the reason (the
// system's I/O text, or one of the guard's texts); on an error the target
// keeps its bytes and no temporary is left. A target that another program
// replaced or changed after the check (its device, inode, size or
// modification time differ just before the rename, or the file the rename
// hands back differs from the checked one, in its bytes too) keeps that
// program's file and fails with kChangedOnDisk. The caller holds the file's
// FileWriteLock.
Result<TeeOutcome> atomic_write_with_tee(const std::filesystem::path& path, std::string_view content,
                                         const WriteGuard& guard, const BeforeRenames& before = {});

// Many writes made as atomic_write_with_tee makes each, in order and up to
// the first failure, after which nothing more is written: the checks, the
// snapshots and the flushes of the temporaries run many at once, the
// temporaries are made and renamed in order, and the snapshot folders are
// pruned once at the end. `written` holds the outcome of each write made;
// `failure`, when set, is the reason of the write after them.
struct GuardedWrite {
  std::filesystem::path path;
  std::string_view content;
  WriteGuard guard;
};
struct GuardedWritesOutcome {
  std::vector<TeeOutcome> written;
  std::optional<Error> failure;
};
GuardedWritesOutcome atomic_write_all_with_tee(const std::vector<GuardedWrite>& writes,
                                               const BeforeRenames& before = {});

// The entry that re-reading `written_path` gives for `index_path`, without
// publishing it; none when the read fails (logged). `before`, the entry the
// edit was computed from, lets an edit inside one symbol re-extract that
// symbol alone (live_index/version/edited_file.h).
std::optional<live_index::IndexedFile> reread_indexed_file(const std::filesystem::path& written_path,
                                                           const std::string& index_path,
                                                           parsing::LanguageId language,
                                                           const live_index::IndexedFile* before = nullptr);

// Re-reads `written_path` into the index under `index_path`; a failed read
// is logged and the entry kept.
void reindex_after_write(live_index::SharedIndex& index, const std::filesystem::path& written_path,
                         const std::string& index_path, parsing::LanguageId language,
                         const live_index::IndexedFile* before = nullptr);

// One file's write as every edit makes it: the route from the hooks, the
// guarded write to where it points, the re-index under the agent's path,
// then every hook's after-write notice, the write and the re-index under the
// file's FileWriteLock. The error's message is the routing error or the
// write's reason; nothing was written then and no hook told.
struct CommittedWrite {
  live_index::WriteRoute route;
  TeeOutcome tee;
};
Result<CommittedWrite> route_and_write(live_index::SharedIndex& index, const live_index::WriteRouteRequest& request,
                                       std::string_view content, std::optional<std::string_view> expected_content,
                                       parsing::LanguageId language,
                                       const live_index::FeatureHookRegistry& hooks = live_index::feature_hook_registry());

}  // namespace tessarin::tools::edit
