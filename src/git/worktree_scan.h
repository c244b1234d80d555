// The stat pass that narrows a working-tree status to the paths libgit2 must
// look at. Invariant: every path the full index-to-working-tree status would
// list is either in `listed` (a tracked file the library takes as modified
// on its size alone) or lies at or below one of `names`; the pass only
// leaves out index entries whose cached stat still vouches for them (the
// library's own test, never looser), folders the index holds entries
// under, and untracked names that plain ignore rules ignore with no "!"
// rule able to bring them back. libgit2 remains the judge of every name
// named (ignore rules, hashing, nested repositories, submodules).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct git_repository;

namespace tessarin::git {

struct StatusCandidates {
  // Tracked paths the status lists for certain: a file or link whose size
  // moved, which the library takes as modified without reading it.
  std::vector<std::string> listed;
  // The names to hand libgit2 as literal paths (each a path or a folder).
  std::vector<std::string> names;
  // How many of `names` hold no index entry (a file or folder the index
  // knows nothing under): the library only judges them against the
  // ignore rules, never compares or hashes them.
  std::size_t untracked = 0;
  std::size_t entries = 0;  // in the index read
  // An ignore or attributes file of a folder walked, or a file of a
  // folder named that libgit2 walks or opens as a repository, that it
  // would wait on: the status must not run.
  std::optional<std::string> blocking;
};

// Both lists sorted, without duplicates; none when the pass cannot vouch
// for the tree (a bare or case-folding repository, an index that moved
// while read, an index form it does not know), so the caller runs the
// whole status. Without `files` only the folders are walked: `blocking`
// is found and the lists mean nothing.
std::optional<StatusCandidates> worktree_status_candidates(git_repository* repo, bool files = true);

}  // namespace tessarin::git
