// Index entries git keeps out of the working tree (a sparse checkout's
// left-out files, or a file flagged with `update-index --skip-worktree`).
// git takes their working-tree side to be the index's. libgit2 does so for
// a flagged file it finds on the disk, but lists every flagged file gone
// from the disk as deleted. Invariant: a working-tree delta that deletes a
// flagged entry is dropped, as git sees no change there.
#pragma once

#include <git2.h>

namespace tessarin::git {

class SkippedEntries {
 public:
  // `index` is borrowed: it must outlive this.
  explicit SkippedEntries(git_index* index) : index_(index) {}

  // Whether a delta of the index against the working tree is no change to git.
  bool unchanged_in_worktree(const git_diff_delta& delta) const;
  // Whether a delta of a tree against the working tree (through the index)
  // is no change to git: as above, where the tree holds the index's entry.
  bool unchanged_from_tree(const git_diff_delta& delta) const;

 private:
  // The flagged stage-0 entry whose file the delta finds gone, or none.
  const git_index_entry* gone_flagged_entry(const git_diff_delta& delta) const;

  git_index* index_;
};

}  // namespace tessarin::git
