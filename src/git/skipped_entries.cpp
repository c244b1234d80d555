#include "git/skipped_entries.h"

#include <git2.h>

#include <string>

#include "git/libgit2.h"
#include "platform/git_open_guard.h"

namespace tessarin::git {
namespace {

using ConfigHolder = Held<git_config, git_config_free>;

// The key's value in `config`, or `fallback` where it is not set or not a bool.
bool bool_or(git_config* config, const char* key, bool fallback) {
  int value = 0;
  if (config == nullptr || git_config_get_bool(&value, config, key) != 0) {
    git_error_clear();
    return fallback;
  }
  return value != 0;
}

// Whether git keeps the flag of a flagged file it finds on the disk. git
// reads a sparse checkout's settings from the git folder's config.worktree
// once extensions.worktreeConfig is on, where `git sparse-checkout` writes
// them; libgit2 reads the repository's configuration only.
bool flag_kept_on_disk(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return true;
  }
  ConfigHolder config(raw);
  bool sparse = bool_or(config.get(), "core.sparseCheckout", false);
  bool expect_outside = bool_or(config.get(), "sparse.expectFilesOutsideOfPatterns", false);
  if (bool_or(config.get(), "extensions.worktreeConfig", false)) {
    const std::string path = std::string(git_repository_path(repo)) + "config.worktree";
    git_config* own = nullptr;
    if (!platform::blocking_config_file(path) && git_config_open_ondisk(&own, path.c_str()) == 0) {
      ConfigHolder worktree(own);
      sparse = bool_or(worktree.get(), "core.sparseCheckout", sparse);
      expect_outside = bool_or(worktree.get(), "sparse.expectFilesOutsideOfPatterns", expect_outside);
    }
    git_error_clear();
  }
  return !sparse || expect_outside;
}

}  // namespace

const git_index_entry* SkippedEntries::assumed_as_indexed(const git_diff_delta& delta) {
  if (index_ == nullptr || delta.old_file.path == nullptr) return nullptr;
  if (delta.status != GIT_DELTA_DELETED && delta.status != GIT_DELTA_MODIFIED && delta.status != GIT_DELTA_TYPECHANGE)
    return nullptr;
  const git_index_entry* e = git_index_get_bypath(index_, delta.old_file.path, 0);
  if (e == nullptr || (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) == 0) return nullptr;
  if (delta.status == GIT_DELTA_DELETED) return e;
  if (!flag_kept_on_disk_) flag_kept_on_disk_ = flag_kept_on_disk(repo_);
  return *flag_kept_on_disk_ ? e : nullptr;
}

bool SkippedEntries::unchanged_in_worktree(const git_diff_delta& delta) { return assumed_as_indexed(delta) != nullptr; }

bool SkippedEntries::unchanged_from_tree(const git_diff_delta& delta) {
  const git_index_entry* e = assumed_as_indexed(delta);
  return e != nullptr && git_oid_equal(&delta.old_file.id, &e->id) != 0 && delta.old_file.mode == e->mode;
}

}  // namespace tessarin::git
