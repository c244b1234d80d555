/*
 * Resolves revisions to commits and measures how far one commit is ahead of another. Both entry
 * points open the repository anew from the given root and keep libgit2 objects in holders, so
 * early error returns release them. The distance is found by resolving both ends, checking for a
 * common ancestor and then counting a bounded walk.
 */
#include "git/head.h"

#include <fmt/format.h>

#include <optional>

#include "git/libgit2.h"
#include "git/repo_read.h"
#include "platform/git_open_guard.h"

namespace tessarin::git {
namespace {

// The commit a revision names, or nothing when it names none.
std::optional<git_oid> resolve_commit(git_repository* repo, const std::string& revision) {
  // c_str() would end at the NUL, and "abc\0def" would be looked up as "abc".
  if (revision.find('\0') != std::string::npos) return std::nullopt;
  // A loose reference the library would wait on names nothing here.
  if (platform::blocking_reference_file(git_repository_path(repo), git_repository_commondir(repo), revision))
    return std::nullopt;
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, revision.c_str()) != 0) return std::nullopt;
  ObjectHolder held(obj);
  git_object* commit = nullptr;
  // Peeling follows an annotated tag to its commit; a tree or blob has none and yields nothing.
  if (git_object_peel(&commit, obj, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  ObjectHolder peeled(commit);
  return *git_object_id(commit);
}

}  // namespace

Result<std::string> read_head_commit_oid(const std::filesystem::path& root) {
  auto repo = open_repo_or_message(root);
  if (!repo) return repo.error();
  git_object* head = nullptr;
  // A repository without commits fails here, as its HEAD names a branch not yet born.
  if (const int rc = git_revparse_single(&head, repo->get(), "HEAD"); rc != 0) {
    return Error(failure("cannot resolve HEAD", rc));
  }
  ObjectHolder held(head);
  git_object* commit = nullptr;
  if (const int rc = git_object_peel(&commit, head, GIT_OBJECT_COMMIT); rc != 0) {
    return Error(failure("cannot peel HEAD to commit", rc));
  }
  ObjectHolder peeled(commit);
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(commit));
  return std::string(hex);
}

Result<HeadMove> head_move_since(const std::filesystem::path& root, const std::string& earlier, const std::string& head,
                                 std::uint32_t cap) {
  auto repo = open_repo_or_message(root);
  if (!repo) return repo.error();
  const std::optional<git_oid> from = resolve_commit(repo->get(), earlier);
  const std::optional<git_oid> to = resolve_commit(repo->get(), head);
  // Tested before `from`, so when neither resolves the result is an error and not NoSharedHistory.
  if (!to) return Error(fmt::format("cannot resolve {}: {}", head, error_text(GIT_ENOTFOUND)));
  if (!from) return HeadMove{NoSharedHistory{}};

  git_oid base;
  const int rc = git_merge_base(&base, repo->get(), &*to, &*from);
  if (rc == GIT_ENOTFOUND) return HeadMove{NoSharedHistory{}};
  if (rc != 0) return Error(failure("merge base search failed", rc));

  git_revwalk* walk = nullptr;
  if (const int wrc = git_revwalk_new(&walk, repo->get()); wrc != 0) return Error(failure("revwalk failed", wrc));
  WalkHolder held(walk);
  if (const int prc = git_revwalk_push(walk, &*to); prc != 0) return Error(failure("revwalk failed", prc));
  // Hiding `from` also hides its ancestors. In a history A-B-C, moving from A to C counts 2, and
  // from C back to A counts 0.
  if (const int hrc = git_revwalk_hide(walk, &*from); hrc != 0) return Error(failure("revwalk failed", hrc));
  std::uint32_t count = 0;
  git_oid next;
  // A count equal to the cap means at least that many; a cap of 0 takes no step.
  while (count < cap) {
    const int step = git_revwalk_next(&next, walk);
    if (step == GIT_ITEROVER) break;
    if (step != 0) return Error(failure("revwalk failed", step));
    ++count;
  }
  return HeadMove{CommitsAhead{count}};
}

}  // namespace tessarin::git
