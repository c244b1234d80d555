// What every use of libgit2 here shares: the one initialisation, holders
// that free each library object on every path, and the error text.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessarin::git {

// Never shut down: other threads may hold handles until the process ends.
inline void ensure_libgit2() {
  static const int once = git_libgit2_init();
  (void)once;
}

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Held = std::unique_ptr<T, Freer<T, Free>>;

using ObjectHolder = Held<git_object, git_object_free>;
using CommitHolder = Held<git_commit, git_commit_free>;
using TreeHolder = Held<git_tree, git_tree_free>;
using TreeEntryHolder = Held<git_tree_entry, git_tree_entry_free>;
using DiffHolder = Held<git_diff, git_diff_free>;
using WalkHolder = Held<git_revwalk, git_revwalk_free>;
using StatusListHolder = Held<git_status_list, git_status_list_free>;
using PatchHolder = Held<git_patch, git_patch_free>;

// The CamelCase names of libgit2 1.5's error classes and codes; empty for
// a number the library does not name (and for the generic error -1).
std::string_view error_class_name(int klass);
std::string_view error_code_name(int code);

// libgit2's last message, then "; class={} ({})" when it has a class and
// "; code={} ({})" when `code` is a named code other than the generic one.
std::string error_text(int code);

// "{step}: {error_text(code)}".
std::string failure(std::string_view step, int code);

}  // namespace tessarin::git
