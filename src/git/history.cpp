/*
 * Lists recent commits from HEAD and shows a visitor what each one changed, either as a libgit2
 * diff or as plain paths. A caller obtains a scope, collects commit ids within a time cutoff and a
 * cap, then passes both to one of the visiting functions, and scoped_path turns repository paths
 * into project paths. Visits are spread over threads that share a counter and the earliest
 * failure, while each helper thread opens its own repository handle from the scope's path.
 */
#include "git/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_set>

#include "common/text.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "platform/memory.h"

namespace tessarin::git {
namespace {

// An object id is itself a hash, so its leading bytes already spread well. The assertion
// guarantees the id has enough bytes to fill a size_t, and memcpy avoids an unaligned read.
struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    static_assert(sizeof h <= GIT_OID_RAWSZ);
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

// The walk for complete repositories. A commit that cannot be looked up is an error here, whereas
// collect_with_queue passes over unreadable parents.
Result<std::vector<HistoryCommitRef>> collect_with_revwalk(git_repository* repo, std::int64_t cutoff,
                                                           std::uint64_t cap, const HistoryStepTexts& texts) {
  git_revwalk* raw = nullptr;
  if (const int rc = git_revwalk_new(&raw, repo); rc != 0) return Error(failure(texts.revwalk_new, rc));
  WalkHolder walk(raw);
  if (const int rc = git_revwalk_push_head(walk.get()); rc != 0) return Error(failure(texts.push_head, rc));
  if (const int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME); rc != 0) return Error(failure(texts.sorting, rc));
  std::vector<HistoryCommitRef> out;
  for (;;) {
    git_oid id;
    const int step = git_revwalk_next(&id, walk.get());
    if (step == GIT_ITEROVER) break;
    // Tested before the step's error, so a failure met after enough commits were gathered does not
    // spoil the result. A cap of 0 gives an empty list.
    if (out.size() >= cap) break;
    if (step != 0) return Error(failure(texts.next, step));
    git_commit* commit = nullptr;
    if (const int rc = git_commit_lookup(&commit, repo, &id); rc != 0) return Error(failure(texts.lookup, rc));
    CommitHolder held(commit);
    const std::int64_t time = git_commit_time(commit);
    // Ends the walk instead of skipping, since time sorting puts newer commits first. A commit
    // exactly at the cutoff is kept.
    if (time < cutoff) break;
    out.push_back({id, time});
  }
  return out;
}

// Newest committer time first; among equal times, the one queued first.
struct Queued {
  std::int64_t time;
  std::uint64_t order;
  git_oid id;
  // std::priority_queue puts the largest element on top, so "less" means "served later". Of two
  // commits at time 100 with orders 3 and 5, the one with order 5 is less and order 3 comes out
  // first.
  bool operator<(const Queued& other) const {
    if (time != other.time) return time < other.time;
    return order > other.order;
  }
};

// The walk for shallow repositories, where a commit can name parents that were never fetched. It
// keeps its own queue of known commits and drops such parents instead of failing on them.
Result<std::vector<HistoryCommitRef>> collect_with_queue(git_repository* repo, std::int64_t cutoff, std::uint64_t cap,
                                                         const HistoryStepTexts& texts) {
  git_oid head;
  if (const int rc = git_reference_name_to_id(&head, repo, "HEAD"); rc != 0) return Error(failure(texts.push_head, rc));
  std::priority_queue<Queued> queue;
  std::unordered_set<git_oid, OidHash, OidEq> seen;
  std::uint64_t order = 0;
  std::vector<HistoryCommitRef> out;
  {
    git_commit* commit = nullptr;
    if (const int rc = git_commit_lookup(&commit, repo, &head); rc != 0) return Error(failure(texts.push_head, rc));
    CommitHolder held(commit);
    queue.push({git_commit_time(commit), order++, head});
    // Ids are marked when queued, not when served, so an ancestor reached through both sides of a
    // merge enters the queue once.
    seen.insert(head);
  }
  while (!queue.empty() && out.size() < cap) {
    const Queued next = queue.top();
    queue.pop();
    // The top is the newest commit queued, so the others in the queue are older than the cutoff
    // too.
    if (next.time < cutoff) break;
    out.push_back({next.id, next.time});
    git_commit* commit = nullptr;
    if (const int rc = git_commit_lookup(&commit, repo, &next.id); rc != 0) return Error(failure(texts.lookup, rc));
    CommitHolder held(commit);
    const unsigned parents = git_commit_parentcount(commit);
    for (unsigned i = 0; i < parents; ++i) {
      const git_oid* pid = git_commit_parent_id(commit, i);
      // The insertion comes before the lookup, so a missing parent shared by several children is
      // tried once.
      if (pid == nullptr || !seen.insert(*pid).second) continue;
      git_commit* parent = nullptr;
      if (git_commit_lookup(&parent, repo, pid) != 0) continue;  // beyond the shallow boundary
      CommitHolder held_parent(parent);
      queue.push({git_commit_time(parent), order++, *pid});
    }
  }
  return out;
}

// The first parent's tree of `commit` (null for a root commit or an
// unreadable parent) and whether the parent itself is missing.
struct ParentTree {
  TreeHolder tree;
  bool missing = false;
};

// A root commit gives a null tree with `missing` false, which makes its files count as added. Only
// a parent commit that cannot be loaded sets `missing`.
ParentTree first_parent_tree(git_commit* commit) {
  ParentTree out;
  if (git_commit_parentcount(commit) > 0) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) == 0) {
      CommitHolder parent(raw_parent);
      git_tree* raw_ptree = nullptr;
      if (git_commit_tree(&raw_ptree, parent.get()) == 0) out.tree.reset(raw_ptree);
    } else {
      out.missing = true;
    }
  }
  // Failures above are part of the answer, not errors. Clearing them keeps libgit2's last message
  // from showing up in a later, unrelated failure.
  git_error_clear();
  return out;
}

struct CommitAndTree {
  CommitHolder commit;
  TreeHolder tree;
};

Result<CommitAndTree> commit_and_tree(git_repository* repo, const git_oid& id, const HistoryStepTexts& texts) {
  git_commit* raw_commit = nullptr;
  if (const int rc = git_commit_lookup(&raw_commit, repo, &id); rc != 0) return Error(failure(texts.lookup, rc));
  CommitAndTree out{CommitHolder(raw_commit), {}};
  git_tree* raw_tree = nullptr;
  if (const int rc = git_commit_tree(&raw_tree, out.commit.get()); rc != 0) return Error(failure(texts.tree, rc));
  out.tree.reset(raw_tree);
  return out;
}

// One commit's visit on `repo`.
Result<void> visit_one(git_repository* repo, const HistoryScope& scope, std::size_t index, const git_oid& id,
                       const git_diff_options* diff_options, const HistoryStepTexts& texts,
                       const std::function<Result<void>(const CommitVisit&)>& visit, MergeDiffs merges) {
  auto read = commit_and_tree(repo, id, texts);
  if (!read) return read.error();
  const CommitHolder& commit = read->commit;
  const TreeHolder& tree = read->tree;
  // The visit starts without a diff. The commit and diff belong to holders in this function, so a
  // visitor must not keep the pointers after it returns.
  CommitVisit v{index, repo, commit.get(), nullptr};
  // A skipped merge is still visited, with a null diff, so the visitor hears of the commit.
  if (merges == MergeDiffs::Skip && git_commit_parentcount(commit.get()) > 1) return visit(v);
  ParentTree parent = first_parent_tree(commit.get());
  // Past a shallow boundary the parent's tree is unknown: the commit did not
  // add every file, so it contributes nothing.
  if (parent.missing && scope.shallow) return visit(v);
  git_diff* raw_diff = nullptr;
  // A null parent tree stands for an empty one: a root commit's diff lists its files as additions.
  if (const int rc = git_diff_tree_to_tree(&raw_diff, repo, parent.tree.get(), tree.get(), diff_options); rc != 0)
    return Error(failure(texts.diff, rc));
  DiffHolder diff(raw_diff);
  v.diff = diff.get();
  return visit(v);
}

// One commit's changed paths on `repo`.
Result<void> paths_one(git_repository* repo, const HistoryScope& scope, std::size_t index, const git_oid& id,
                       const HistoryStepTexts& texts, const std::function<Result<void>(const CommitPaths&)>& visit,
                       MergeDiffs merges) {
  auto read = commit_and_tree(repo, id, texts);
  if (!read) return read.error();
  const CommitHolder& commit = read->commit;
  const TreeHolder& tree = read->tree;
  // `diffed` stays false for skipped merges and shallow boundaries, which lets a visitor tell "not
  // compared" from "compared, nothing changed".
  CommitPaths v{index, commit.get(), false, nullptr};
  if (merges == MergeDiffs::Skip && git_commit_parentcount(commit.get()) > 1) return visit(v);
  ParentTree parent = first_parent_tree(commit.get());
  if (parent.missing && scope.shallow) return visit(v);
  auto paths = changed_tree_paths(repo, parent.tree.get(), tree.get());
  if (!paths) return Error(fmt::format("{}: {}", texts.diff, paths.error().message()));
  v.diffed = true;
  // Points at a local vector, so the visitor has to copy any paths it wants to keep.
  v.paths = &*paths;
  return visit(v);
}

// Runs `one(handle, i)` for every commit index on up to `max_threads`
// threads, each taking runs of neighbouring commits, whose trees mostly
// repeat, so that its handle's cache serves the next one. The first
// failure in walk order is the result.
Result<void> for_each_commit(git_repository* repo, const HistoryScope& scope, std::size_t n, unsigned max_threads,
                             const std::function<Result<void>(git_repository*, std::size_t)>& one) {
  if (n == 0) return {};
  constexpr std::size_t kRun = 16;
  // A few dozen commits a thread pay for the extra repository handle.
  const std::size_t wanted = std::clamp<std::size_t>(n / 32, 1, std::max(1u, max_threads));
  // Start of the next run to hand out. For 40 commits the runs start at 0, 16 and 32; a thread
  // that draws 48 is done.
  std::atomic<std::size_t> next{0};
  // The largest value stands for "no failure yet", so the comparison below stops nobody.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::mutex failure_mu;
  std::optional<Error> failure_error;
  const auto work = [&](git_repository* handle) {
    for (;;) {
      const std::size_t from = next.fetch_add(kRun);
      if (from >= n) return;
      for (std::size_t i = from; i < std::min(n, from + kRun); ++i) {
        // Only commits after the earliest known failure are given up. Lower indexes were handed
        // out before and are still finished, so an earlier failure can replace this one and the
        // result does not depend on thread timing.
        if (i > first_failure.load()) return;
        Result<void> r = [&]() -> Result<void> {
          // An exception leaving a helper thread would end the process, so it becomes an ordinary
          // failure of this commit.
          try {
            return one(handle, i);
          } catch (const std::exception& e) {
            return Error(e.what());
          }
        }();
        if (!r.ok()) {
          std::lock_guard lock(failure_mu);
          // Compared again under the lock, because another thread may have recorded a lower index
          // meanwhile. Index and error change together.
          if (i < first_failure.load()) {
            first_failure.store(i);
            failure_error = r.error();
          }
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread is one of the workers. With 100 commits and a limit
  // of 8, 100 / 32 gives 3 workers, so two helpers start; below 64 commits there are none.
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back([&] {
        git_repository* own = nullptr;
        if (open_repository(&own, scope.repo_path, false) == 0) {  // else the others carry on
          work(own);
          git_repository_free(own);
        }
        // The handle's caches were this thread's: its arena would keep
        // their pages once the thread is gone.
        platform::release_thread_memory();
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread always works
    }
  }
  work(repo);
  // The helpers use this function's locals by reference, so they must end before it returns;
  // joining also makes `failure_error` readable without the lock.
  for (auto& h : helpers) h.join();
  if (failure_error) return *failure_error;
  return {};
}

}  // namespace

// Walks both trees side by side and opens only subfolders that differ. Renames are not detected: a
// moved file gives its old and its new path. Folders wait on a last-in, first-out list, so the
// result is not in sorted order.
Result<std::vector<std::string>> changed_tree_paths(git_repository* repo, const git_tree* old_tree,
                                                    const git_tree* new_tree) {
  // A pair of trees still to compare (either side may be absent) and the
  // path they lie at. Kept on a list rather than the call stack: a
  // repository's nesting is the repository's choice.
  struct Pending {
    // The holders own trees looked up here, and the raw pointers below are what the walk reads.
    // For the first pair the holders stay empty, because those trees belong to the caller.
    TreeHolder old_owned, new_owned;
    const git_tree* old_tree = nullptr;
    const git_tree* new_tree = nullptr;
    std::string prefix;
  };
  std::vector<std::string> out;
  std::vector<Pending> pending;
  pending.push_back({{}, {}, old_tree, new_tree, {}});
  const auto lookup = [&](const git_tree_entry* e, TreeHolder& into) -> Result<const git_tree*> {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(e)); rc != 0)
      return Error(error_text(rc));
    into.reset(raw);
    return static_cast<const git_tree*>(raw);
  };
  // One side's entry alone: a file is one path, a folder every file below it.
  const auto one_side = [&](const git_tree_entry* e, const std::string& prefix, bool old_side) -> Result<void> {
    std::string path = prefix + git_tree_entry_name(e);
    // Anything but a folder is one path, a submodule's entry included.
    if (git_tree_entry_type(e) != GIT_OBJECT_TREE) {
      out.push_back(std::move(path));
      return {};
    }
    Pending p;
    auto t = lookup(e, old_side ? p.old_owned : p.new_owned);
    if (!t) return t.error();
    (old_side ? p.old_tree : p.new_tree) = *t;
    p.prefix = std::move(path) + '/';
    pending.push_back(std::move(p));
    return {};
  };
  while (!pending.empty()) {
    // Moved out before the pop, as the loop below pushes to the same vector and could reallocate
    // it.
    Pending at = std::move(pending.back());
    pending.pop_back();
    const std::size_t na = at.old_tree != nullptr ? git_tree_entrycount(at.old_tree) : 0;
    const std::size_t nb = at.new_tree != nullptr ? git_tree_entrycount(at.new_tree) : 0;
    std::size_t i = 0, j = 0;
    // A merge of two sorted lists: with old entries a, b and new entries b, c, a is handled as old
    // only, b is compared, and c is handled as new only.
    while (i < na || j < nb) {
      const git_tree_entry* a = i < na ? git_tree_entry_byindex(at.old_tree, i) : nullptr;
      const git_tree_entry* b = j < nb ? git_tree_entry_byindex(at.new_tree, j) : nullptr;
      // Git's order: a folder sorts as its name with a '/' after it.
      const int order = a == nullptr ? 1 : b == nullptr ? -1 : git_tree_entry_cmp(a, b);
      if (order < 0) {
        if (auto r = one_side(a, at.prefix, true); !r) return r.error();
        ++i;
        continue;
      }
      if (order > 0) {
        if (auto r = one_side(b, at.prefix, false); !r) return r.error();
        ++j;
        continue;
      }
      ++i;
      ++j;
      // Equal ids mean equal content, so an unchanged folder is passed over without being opened.
      // The mode is compared too: a file that only became executable counts as changed.
      if (git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) != 0 &&
          git_tree_entry_filemode(a) == git_tree_entry_filemode(b))
        continue;
      if (git_tree_entry_type(a) != GIT_OBJECT_TREE || git_tree_entry_type(b) != GIT_OBJECT_TREE) {
        out.push_back(at.prefix + git_tree_entry_name(b));
        continue;
      }
      // Both sides are folders with different ids, so the pair is queued for its own comparison
      // one level down.
      Pending p;
      auto ta = lookup(a, p.old_owned);
      if (!ta) return ta.error();
      auto tb = lookup(b, p.new_owned);
      if (!tb) return tb.error();
      p.old_tree = *ta;
      p.new_tree = *tb;
      p.prefix = at.prefix + git_tree_entry_name(b) + '/';
      pending.push_back(std::move(p));
    }
  }
  return out;
}

// Works out which part of the repository the project covers. For a working directory /w/repo, the
// root /w/repo/sub gives the prefix "sub/". The prefix stays empty, meaning no filtering, when the
// root is the working directory itself, lies outside it or cannot be resolved.
HistoryScope history_scope(git_repository* repo, const std::string& project_root) {
  namespace fs = std::filesystem;
  HistoryScope scope;
  scope.repo_path = git_repository_path(repo);
  scope.shallow = git_repository_is_shallow(repo) == 1;
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no working directory to compare with.
  if (workdir == nullptr) return scope;
  std::error_code ec;
  // Both paths are canonicalised so that a link in either one does not make them look unrelated.
  const fs::path wd = fs::weakly_canonical(fs::path(workdir), ec);
  if (ec) return scope;
  const fs::path root = fs::weakly_canonical(fs::path(project_root), ec);
  if (ec) return scope;
  const fs::path rel = root.lexically_relative(wd);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return scope;
  scope.prefix = rel.generic_string();
  // The closing slash keeps "sub/" from matching a sibling such as "subway/a.c".
  if (!scope.prefix.ends_with('/')) scope.prefix += '/';
  return scope;
}

std::optional<std::string> scoped_path(const HistoryScope& scope, const char* repo_path) {
  if (repo_path == nullptr) return std::nullopt;
  std::string p(repo_path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (scope.prefix.empty()) return p;
  // With the prefix "sub/", "sub/a.c" becomes "a.c"; "other/a.c" and the bare "sub/" give nothing.
  if (!p.starts_with(scope.prefix) || p.size() == scope.prefix.size()) return std::nullopt;
  return p.substr(scope.prefix.size());
}

Result<std::vector<HistoryCommitRef>> collect_commit_ids(git_repository* repo, const HistoryScope& scope,
                                                         std::int64_t cutoff, std::uint64_t cap,
                                                         const HistoryStepTexts& texts) {
  return scope.shallow ? collect_with_queue(repo, cutoff, cap, texts) : collect_with_revwalk(repo, cutoff, cap, texts);
}

// With more than one worker, `visit` is called from several threads at once and out of order, so
// it has to guard shared state and use the index to place its results. After a failure, some later
// commits may already have been visited.
Result<void> visit_commit_diffs(git_repository* repo, const HistoryScope& scope,
                                const std::vector<HistoryCommitRef>& commits, const git_diff_options* diff_options,
                                const HistoryStepTexts& texts,
                                const std::function<Result<void>(const CommitVisit&)>& visit, unsigned max_threads,
                                MergeDiffs merges) {
  return for_each_commit(repo, scope, commits.size(), max_threads, [&](git_repository* handle, std::size_t i) {
    return visit_one(handle, scope, i, commits[i].id, diff_options, texts, visit, merges);
  });
}

// The same threading rules as for visit_commit_diffs apply; the paths come from
// changed_tree_paths, without building a libgit2 diff.
Result<void> visit_commit_paths(git_repository* repo, const HistoryScope& scope,
                                const std::vector<HistoryCommitRef>& commits, const HistoryStepTexts& texts,
                                const std::function<Result<void>(const CommitPaths&)>& visit, unsigned max_threads,
                                MergeDiffs merges) {
  return for_each_commit(repo, scope, commits.size(), max_threads, [&](git_repository* handle, std::size_t i) {
    return paths_one(handle, scope, i, commits[i].id, texts, visit, merges);
  });
}

}  // namespace tessarin::git
