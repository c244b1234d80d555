// Index entries git keeps out of the working tree (a sparse checkout's
// left-out files, or a file flagged with `update-index --skip-worktree`).
// git takes their working-tree side to be the index's; libgit2 compares
// them with the disk and lists every left-out file as deleted. Invariant:
// a working-tree delta of such an entry is dropped exactly where git
// would see no change: its file is gone from the disk, or it is there and
// git keeps the flag (no sparse checkout, or one that expects files
// outside its patterns; otherwise git clears the flag of a file it finds).
#pragma once

#include <git2.h>

#include <optional>

namespace tessarin::git {

class SkippedEntries {
 public:
  // `index` is borrowed: it must outlive this.
  SkippedEntries(git_repository* repo, git_index* index) : repo_(repo), index_(index) {}

  // Whether a delta of the index against the working tree is no change to git.
  bool unchanged_in_worktree(const git_diff_delta& delta);
  // Whether a delta of a tree against the working tree (through the index)
  // is no change to git: as above, where the tree holds the index's entry.
  bool unchanged_from_tree(const git_diff_delta& delta);

 private:
  // The flagged stage-0 entry at the delta's path whose working-tree side
  // git takes as the index's, or none.
  const git_index_entry* assumed_as_indexed(const git_diff_delta& delta);

  git_repository* repo_;
  git_index* index_;
  std::optional<bool> flag_kept_on_disk_;  // read once, on the first flagged file found on the disk
};

}  // namespace tessarin::git
