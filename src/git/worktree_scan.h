// The stat pass that narrows a working-tree status to the paths libgit2 must
// look at. Invariant: every path the full index-to-working-tree status would
// list lies at or below one of the returned names; the pass only leaves out
// index entries whose cached stat still vouches for them (the same test the
// library makes, never looser) and folders the index holds entries under.
// libgit2 remains the judge of every returned name (ignore rules, hashing,
// nested repositories, submodules).
#pragma once

#include <optional>
#include <string>
#include <vector>

struct git_repository;

namespace tessarin::git {

// The names to hand libgit2 as literal paths (each a path or a folder), in
// no particular order; none when the pass cannot vouch for the tree (a
// bare or case-folding repository, an index that moved while read, an
// index form it does not know), so the caller runs the whole status.
std::optional<std::vector<std::string>> worktree_status_candidates(git_repository* repo);

}  // namespace tessarin::git
