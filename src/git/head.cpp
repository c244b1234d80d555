#include "git/head.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "git/libgit2.h"

namespace tessarin::git {
namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using ObjectPtr = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using WalkPtr = std::unique_ptr<git_revwalk, Freer<git_revwalk, git_revwalk_free>>;

Result<RepoPtr> open_repo(const std::filesystem::path& root) {
  ensure_libgit2();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, root.c_str(), 0, nullptr) != 0) {
    return Error(fmt::format("failed to open git repository: {}", last_error_text()));
  }
  return RepoPtr(repo);
}

// The commit a revision names, or nothing when it names none.
std::optional<git_oid> resolve_commit(git_repository* repo, const std::string& revision) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, revision.c_str()) != 0) return std::nullopt;
  ObjectPtr held(obj);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, obj, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  ObjectPtr peeled(commit);
  return *git_object_id(commit);
}

}  // namespace

Result<std::string> read_head_commit_oid(const std::filesystem::path& root) {
  auto repo = open_repo(root);
  if (!repo) return repo.error();
  git_object* head = nullptr;
  if (git_revparse_single(&head, repo->get(), "HEAD") != 0) {
    return Error(fmt::format("cannot resolve HEAD: {}", last_error_text()));
  }
  ObjectPtr held(head);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, head, GIT_OBJECT_COMMIT) != 0) {
    return Error(fmt::format("cannot peel HEAD to commit: {}", last_error_text()));
  }
  ObjectPtr peeled(commit);
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(commit));
  return std::string(hex);
}

Result<HeadMove> head_move_since(const std::filesystem::path& root, const std::string& earlier, const std::string& head,
                                 std::uint32_t cap) {
  auto repo = open_repo(root);
  if (!repo) return repo.error();
  const std::optional<git_oid> from = resolve_commit(repo->get(), earlier);
  const std::optional<git_oid> to = resolve_commit(repo->get(), head);
  if (!to) return Error(fmt::format("cannot resolve {}: {}", head, last_error_text()));
  if (!from) return HeadMove{NoSharedHistory{}};

  git_oid base;
  const int rc = git_merge_base(&base, repo->get(), &*to, &*from);
  if (rc == GIT_ENOTFOUND) return HeadMove{NoSharedHistory{}};
  if (rc != 0) return Error(fmt::format("merge base search failed: {}", last_error_text()));

  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, repo->get()) != 0) return Error(fmt::format("revwalk failed: {}", last_error_text()));
  WalkPtr held(walk);
  if (git_revwalk_push(walk, &*to) != 0 || git_revwalk_hide(walk, &*from) != 0) {
    return Error(fmt::format("revwalk failed: {}", last_error_text()));
  }
  std::uint32_t count = 0;
  git_oid next;
  while (count < cap) {
    const int step = git_revwalk_next(&next, walk);
    if (step == GIT_ITEROVER) break;
    if (step != 0) return Error(fmt::format("revwalk failed: {}", last_error_text()));
    ++count;
  }
  return HeadMove{CommitsAhead{count}};
}

}  // namespace tessarin::git
