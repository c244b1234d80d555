// The two-phase history walk that the history statistics and the coupling
// store share: commit ids from HEAD, newest commit time first, inside a
// window and a cap; then each commit's tree diff against its first parent,
// on a few threads with a repository handle each, kept in walk order.
// A walk that needs only the changed paths reads just the subtrees whose
// ids differ, and each walking thread gives its allocator's free memory
// back before it ends, so the pass leaves no more behind than it keeps.
#pragma once

#include <git2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessarin::git {

// The step names that each walk puts in front of libgit2's error text.
struct HistoryStepTexts {
  std::string_view revwalk_new;
  std::string_view push_head;
  std::string_view sorting;
  std::string_view next;
  std::string_view lookup;
  std::string_view tree;
  std::string_view diff;
};

struct HistoryCommitRef {
  git_oid id;
  std::int64_t time = 0;  // committer time, Unix seconds
};

// Where the walked repository lies relative to the project root.
struct HistoryScope {
  std::string repo_path;  // what git_repository_open takes for more handles
  std::string prefix;     // the project root below the working directory: "sub/dir/", or empty
  bool shallow = false;
};

HistoryScope history_scope(git_repository* repo, const std::string& project_root);

// A changed path as the project sees it: "\" turned into "/", made relative
// to the project root; nothing when it lies outside it.
std::optional<std::string> scoped_path(const HistoryScope& scope, const char* repo_path);

// Commit ids newest first, stopping before the first commit older than
// `cutoff` and after `cap` commits (a walk error once the cap is reached is
// dropped). A shallow repository is walked with our own queue, since the
// library's walk fails at the shallow boundary: each commit once, missing
// parents not followed.
Result<std::vector<HistoryCommitRef>> collect_commit_ids(git_repository* repo, const HistoryScope& scope,
                                                         std::int64_t cutoff, std::uint64_t cap,
                                                         const HistoryStepTexts& texts);

// What a visitor gets for one commit. `diff` is null when the commit has
// no paths to contribute (a skipped merge, or a shallow boundary commit
// whose parent is missing).
struct CommitVisit {
  std::size_t index = 0;  // position in walk order
  git_repository* repo = nullptr;
  git_commit* commit = nullptr;
  git_diff* diff = nullptr;
};

// Whether a merge commit is diffed against its first parent or skipped (a
// null diff): per-file history counts skip them as `git log --no-merges`
// does, since that diff repeats what the merged commits carry.
enum class MergeDiffs { FirstParent, Skip };

// Diffs every commit against its first parent (the empty tree for a root
// commit or an unreadable parent) and hands it to `visit`, on up to
// `max_threads` threads. Visits may run in any order; the first failure in
// walk order is the result.
Result<void> visit_commit_diffs(git_repository* repo, const HistoryScope& scope,
                                const std::vector<HistoryCommitRef>& commits, const git_diff_options* diff_options,
                                const HistoryStepTexts& texts,
                                const std::function<Result<void>(const CommitVisit&)>& visit, unsigned max_threads = 8,
                                MergeDiffs merges = MergeDiffs::FirstParent);

// What a path visitor gets for one commit: the paths (repository-relative,
// as the commit's tree names them) of every file whose id or mode differs
// from its first parent's, added and removed ones included, as a tree diff
// without rename detection lists them. `diffed` is false when the commit
// contributes nothing (a skipped merge, or a shallow boundary commit whose
// parent is missing).
struct CommitPaths {
  std::size_t index = 0;  // position in walk order
  git_commit* commit = nullptr;
  bool diffed = false;
  const std::vector<std::string>* paths = nullptr;
};

// As visit_commit_diffs, for visitors that need only the changed paths:
// subtrees whose ids are equal on both sides are never read.
Result<void> visit_commit_paths(git_repository* repo, const HistoryScope& scope,
                                const std::vector<HistoryCommitRef>& commits, const HistoryStepTexts& texts,
                                const std::function<Result<void>(const CommitPaths&)>& visit, unsigned max_threads = 8,
                                MergeDiffs merges = MergeDiffs::FirstParent);

// The paths that differ between two trees (either may be null: the empty
// tree), in the order of a walk of both; a subtree with the same id on
// both sides is skipped unread.
Result<std::vector<std::string>> changed_tree_paths(git_repository* repo, const git_tree* old_tree,
                                                    const git_tree* new_tree);

}  // namespace tessarin::git
