// Read-only access to a project's git repository through libgit2: opening
// it, a file's text at a revision or in the working directory, and the
// paths that the status and the diffs list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct git_repository;
struct git_diff;
struct git_oid;

namespace tessarin::git {

struct RepositoryCloser {
  void operator()(git_repository* repo) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryCloser>;

// Repository-relative paths with "/" separators, in libgit2's order.
using PathList = std::vector<std::string>;

// Opens the repository at `dir` (searching upward unless `search` is
// false) as git does: found through a `.git` file, its work tree is the
// folder holding that file unless core.worktree or a linked worktree's
// gitdir says otherwise. Loose objects are read through the guard
// (loose_guard.h). libgit2's return code.
int open_repository(git_repository** out, const std::string& dir, bool search = true);

// Discovers the repository from `dir` upward. Error: "failed to open git
// repository: {reason}".
Result<Repository> open_repo_or_message(const std::filesystem::path& dir);

// The text of `path` in the tree of `revision`; nothing when the revision,
// the path or a text blob is not there (binary or non-UTF-8 content
// included). Error only when a listed object cannot be loaded.
Result<std::optional<std::string>> read_blob_at_revision(git_repository* repo, std::string_view revision,
                                                         std::string_view path);

// The size of object `id` read from its header, the object not inflated
// (a packed delta reads its own header only); nothing when unreadable.
std::optional<std::uint64_t> object_size(git_repository* repo, const git_oid& id);

// The text of `path` in the working directory; nothing when it is missing,
// not a regular file (judged on the opened file, which is opened without
// waiting), larger than `max_bytes`, not UTF-8, or resolves outside the
// working directory.
Result<std::optional<std::string>> read_workdir_file(git_repository* repo, std::string_view path,
                                                     std::optional<std::uint64_t> max_bytes = std::nullopt);

// Index and working-directory status, untracked files listed one by one,
// ignored ones never; a file git keeps out of the working tree is no
// working-tree change (skipped_entries.h).
Result<PathList> collect_status_entries(git_repository* repo);

// Tracked changes of the working directory (through the index) against
// `revision`; untracked files are left out, and a file git keeps out of the
// working tree counts as its index entry.
Result<PathList> diff_workdir_against_ref(git_repository* repo, std::string_view revision);

// What `target` changed since it left `base`: merge base tree against the
// target's tree.
Result<PathList> diff_refs_at_merge_base(git_repository* repo, std::string_view base, std::string_view target);

// Each delta's new path, or its old path when the new one is absent.
PathList collect_diff_paths(git_diff* diff);

}  // namespace tessarin::git
