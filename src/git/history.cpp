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

namespace tessarin::git {
namespace {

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
    if (out.size() >= cap) break;
    if (step != 0) return Error(failure(texts.next, step));
    git_commit* commit = nullptr;
    if (const int rc = git_commit_lookup(&commit, repo, &id); rc != 0) return Error(failure(texts.lookup, rc));
    CommitHolder held(commit);
    const std::int64_t time = git_commit_time(commit);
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
  bool operator<(const Queued& other) const {
    if (time != other.time) return time < other.time;
    return order > other.order;
  }
};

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
    seen.insert(head);
  }
  while (!queue.empty() && out.size() < cap) {
    const Queued next = queue.top();
    queue.pop();
    if (next.time < cutoff) break;
    out.push_back({next.id, next.time});
    git_commit* commit = nullptr;
    if (const int rc = git_commit_lookup(&commit, repo, &next.id); rc != 0) return Error(failure(texts.lookup, rc));
    CommitHolder held(commit);
    const unsigned parents = git_commit_parentcount(commit);
    for (unsigned i = 0; i < parents; ++i) {
      const git_oid* pid = git_commit_parent_id(commit, i);
      if (pid == nullptr || !seen.insert(*pid).second) continue;
      git_commit* parent = nullptr;
      if (git_commit_lookup(&parent, repo, pid) != 0) continue;  // beyond the shallow boundary
      CommitHolder held_parent(parent);
      queue.push({git_commit_time(parent), order++, *pid});
    }
  }
  return out;
}

// One commit's visit on `repo`.
Result<void> visit_one(git_repository* repo, const HistoryScope& scope, std::size_t index, const git_oid& id,
                       const git_diff_options* diff_options, const HistoryStepTexts& texts,
                       const std::function<Result<void>(const CommitVisit&)>& visit, MergeDiffs merges) {
  git_commit* raw_commit = nullptr;
  if (const int rc = git_commit_lookup(&raw_commit, repo, &id); rc != 0) return Error(failure(texts.lookup, rc));
  CommitHolder commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0) return Error(failure(texts.tree, rc));
  TreeHolder tree(raw_tree);
  CommitVisit v{index, repo, commit.get(), nullptr};
  if (merges == MergeDiffs::Skip && git_commit_parentcount(commit.get()) > 1) return visit(v);
  TreeHolder parent_tree;
  bool missing_parent = false;
  if (git_commit_parentcount(commit.get()) > 0) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit.get(), 0) == 0) {
      CommitHolder parent(raw_parent);
      git_tree* raw_ptree = nullptr;
      if (git_commit_tree(&raw_ptree, parent.get()) == 0) parent_tree.reset(raw_ptree);
    } else {
      missing_parent = true;
    }
  }
  git_error_clear();
  // Past a shallow boundary the parent's tree is unknown: the commit did not
  // add every file, so it contributes nothing.
  if (missing_parent && scope.shallow) return visit(v);
  git_diff* raw_diff = nullptr;
  if (const int rc = git_diff_tree_to_tree(&raw_diff, repo, parent_tree.get(), tree.get(), diff_options); rc != 0)
    return Error(failure(texts.diff, rc));
  DiffHolder diff(raw_diff);
  v.diff = diff.get();
  return visit(v);
}

}  // namespace

HistoryScope history_scope(git_repository* repo, const std::string& project_root) {
  namespace fs = std::filesystem;
  HistoryScope scope;
  scope.repo_path = git_repository_path(repo);
  scope.shallow = git_repository_is_shallow(repo) == 1;
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return scope;
  std::error_code ec;
  const fs::path wd = fs::weakly_canonical(fs::path(workdir), ec);
  if (ec) return scope;
  const fs::path root = fs::weakly_canonical(fs::path(project_root), ec);
  if (ec) return scope;
  const fs::path rel = root.lexically_relative(wd);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return scope;
  scope.prefix = rel.generic_string();
  if (!scope.prefix.ends_with('/')) scope.prefix += '/';
  return scope;
}

std::optional<std::string> scoped_path(const HistoryScope& scope, const char* repo_path) {
  if (repo_path == nullptr) return std::nullopt;
  std::string p(repo_path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (scope.prefix.empty()) return p;
  if (!p.starts_with(scope.prefix) || p.size() == scope.prefix.size()) return std::nullopt;
  return p.substr(scope.prefix.size());
}

Result<std::vector<HistoryCommitRef>> collect_commit_ids(git_repository* repo, const HistoryScope& scope,
                                                         std::int64_t cutoff, std::uint64_t cap,
                                                         const HistoryStepTexts& texts) {
  return scope.shallow ? collect_with_queue(repo, cutoff, cap, texts) : collect_with_revwalk(repo, cutoff, cap, texts);
}

Result<void> visit_commit_diffs(git_repository* repo, const HistoryScope& scope,
                                const std::vector<HistoryCommitRef>& commits, const git_diff_options* diff_options,
                                const HistoryStepTexts& texts,
                                const std::function<Result<void>(const CommitVisit&)>& visit, unsigned max_threads,
                                MergeDiffs merges) {
  const std::size_t n = commits.size();
  if (n == 0) return {};
  // A few dozen commits a thread pay for the extra repository handle.
  const std::size_t wanted = std::clamp<std::size_t>(n / 32, 1, std::max(1u, max_threads));
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::mutex failure_mu;
  std::optional<Error> failure_error;
  const auto work = [&](git_repository* handle) {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failure.load()) return;
      Result<void> r = [&]() -> Result<void> {
        try {
          return visit_one(handle, scope, i, commits[i].id, diff_options, texts, visit, merges);
        } catch (const std::exception& e) {
          return Error(e.what());
        }
      }();
      if (!r.ok()) {
        std::lock_guard lock(failure_mu);
        if (i < first_failure.load()) {
          first_failure.store(i);
          failure_error = r.error();
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back([&] {
        git_repository* own = nullptr;
        if (git_repository_open(&own, scope.repo_path.c_str()) != 0) return;  // the others carry on
        work(own);
        git_repository_free(own);
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread always works
    }
  }
  work(repo);
  for (auto& h : helpers) h.join();
  if (failure_error) return *failure_error;
  return {};
}

}  // namespace tessarin::git
