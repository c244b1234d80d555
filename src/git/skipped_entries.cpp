#include "git/skipped_entries.h"

namespace tessarin::git {

const git_index_entry* SkippedEntries::gone_flagged_entry(const git_diff_delta& delta) const {
  if (index_ == nullptr || delta.status != GIT_DELTA_DELETED || delta.old_file.path == nullptr) return nullptr;
  const git_index_entry* e = git_index_get_bypath(index_, delta.old_file.path, 0);
  return e != nullptr && (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0 ? e : nullptr;
}

bool SkippedEntries::unchanged_in_worktree(const git_diff_delta& delta) const {
  return gone_flagged_entry(delta) != nullptr;
}

bool SkippedEntries::unchanged_from_tree(const git_diff_delta& delta) const {
  const git_index_entry* e = gone_flagged_entry(delta);
  return e != nullptr && git_oid_equal(&delta.old_file.id, &e->id) != 0 && delta.old_file.mode == e->mode;
}

}  // namespace tessarin::git
