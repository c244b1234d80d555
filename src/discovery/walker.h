// The gitignore-aware directory walk in its standard configuration: hidden
// entries are skipped with everything below them; .ignore files, .gitignore
// files (inside a git repository only), the innermost repository's
// info/exclude and excludes file apply, including those of folders above the
// root, and a nested repository's rules replace the outer one's;
// symbolic links are reported but never followed; entries reach the visitor
// on the calling thread in one order whether the folders are read by one
// thread or several: depth first, a folder's entries in byte order of their
// names.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessarin::discovery {

struct WalkOptions {
  // The global excludes file; nullopt means look it up per repository
  // (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore). An empty path means none.
  std::optional<std::filesystem::path> global_excludes;
  // Runs fn(0) … fn(n-1), on several threads at once if it likes, and waits.
  // Given, the folders are read as a work queue over `threads` workers and
  // the entries reach the visitor once the whole tree is read; unset, the
  // walk reads and visits on the calling thread as it goes.
  using ParallelFor = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
  ParallelFor parallel_for;
  std::size_t threads = 1;
};

struct WalkEntry {
  enum class Type { file, dir, symlink, other, error };
  Type type = Type::file;
  std::filesystem::path path;  // the walked path (root joined with the names)
  std::string error;           // for Type::error
};

// Calls `visit` for every entry below `root` that the rules keep (not the
// root itself). Unreadable folders come as error entries; the walk goes on.
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const WalkEntry&)>& visit);

// The same walk with each entry's path as text, valid during the call: a
// path object splits itself into components, which costs more than the
// rest of the visit where most entries are dropped.
struct WalkTextEntry {
  WalkEntry::Type type = WalkEntry::Type::file;
  std::string_view path;
  std::string_view error;
};
void walk_text(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<void(const WalkTextEntry&)>& visit);

// The same walk's files alone (no folders, links, other entries or errors),
// in groups of files of one folder in name order, valid during the call.
// With `parallel_for` each folder's group goes to `visit` on the worker that
// read the folder, as soon as it is read: several groups at once, in no set
// order, and nothing waits for the whole tree. Without, the files come one
// a group on the calling thread in the walk's order. For callers that sort
// what they collect anyway.
void walk_files_grouped(const std::filesystem::path& root, const WalkOptions& options,
                        const std::function<void(std::span<const std::string_view>)>& visit);

// Whether the walk of `root` reads .gitignore files: only when the root lies
// in a git work tree (a ".git" in it or above it); .ignore files always count.
bool walk_reads_gitignore(const std::filesystem::path& root);

// The rule files the walk of `root` reads from outside the tree: the
// ignore files of the folders above it, and its repository's info/exclude
// and excludes file. A watcher of the tree sees none of their edits.
std::vector<std::filesystem::path> rule_files_outside(const std::filesystem::path& root);

// The walk's verdict on single paths, with the disk as it is now: whether
// walking `root` would reach a path, and as what. Each folder's rules are
// read once per instance; not for use from several threads at once.
class WalkRules {
 public:
  explicit WalkRules(const std::filesystem::path& root, const WalkOptions& options = {});
  ~WalkRules();
  WalkRules(const WalkRules&) = delete;
  WalkRules& operator=(const WalkRules&) = delete;

  // The entry type the walk would report for `abs` (the root joined with
  // names, lexically normal); none when it would not reach it: a hidden or
  // excluded component, a folder on the way that is a link or no folder, or
  // nothing there.
  std::optional<WalkEntry::Type> reached_as(const std::filesystem::path& abs) const;

  struct Level;

 private:
  const Level& level(const std::string& dir, bool in_repo, bool holds_git) const;

  WalkOptions options_;
  std::string abs_root_;
  bool root_in_repo_ = false;
  std::vector<std::shared_ptr<const Level>> ancestors_;
  mutable std::map<std::string, std::shared_ptr<const Level>> cache_;
};

// The excludes file git would use for the repository whose git folder is
// `git_dir` (its core.excludesFile over the user's, else the XDG default).
std::optional<std::filesystem::path> global_excludes_file(const std::optional<std::filesystem::path>& git_dir = {});

}  // namespace tessarin::discovery
