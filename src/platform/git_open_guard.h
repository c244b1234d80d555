// The files libgit2 opens while it opens a repository and reads its
// configuration, references, index and ignore rules. libgit2 opens each
// one blocking, so a FIFO (or a socket, or a device other than the null
// device) among them stops the caller for good; a repository from a
// tarball can name one as `.git/config`, in an `include.path`, as
// `commondir`, `index`, `packed-refs`, `info/exclude`, the work tree's
// `.gitignore`/`.gitattributes` at any level, a loose reference or a
// submodule's files. An ignore or attributes file too large to read whole
// is refused the same way. Invariant: the callers hand a
// repository or a configuration file to libgit2 only when these find no
// such file. Here rather than in git/, since discovery reads git's
// configuration too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/pattern_file_limit.h"

namespace tessarin::platform {

// The first such file (a path as found) of the repository that opening
// `dir` would find (from `dir` upward when `search`), or none. Reads only
// without waiting: `.git` files, `commondir` and configuration files.
std::optional<std::string> blocking_git_file(const std::string& dir, bool search);

// The first such file among the loose references and reflogs that
// resolving `revision` may read, in a git folder and its common folder.
std::optional<std::string> blocking_reference_file(const std::string& gitdir, const std::string& commondir,
                                                   std::string_view revision);

// The first such file a walk of a work tree's folder makes libgit2 read:
// an ignore or attributes file at or below `dir`, or one of a repository
// nested there (a submodule). `top`: `dir` is the work tree's top, whose
// `.git` is its own repository's. An ignore or attributes file past
// kMostPatternFileBytes counts too: libgit2 reads one whole, however large.
std::optional<std::string> blocking_work_tree_file(const std::string& dir, bool top);

// The same for one configuration file and the files it includes.
std::optional<std::string> blocking_config_file(const std::string& path);

// A rules file named outside the git folder (the excludes or attributes
// file the configuration names), which a status opens and reads whole:
// itself when that open would wait or the file is past kMostPatternFileBytes.
std::optional<std::string> blocking_rules_file(const std::string& path);

// A regular file (links followed) past kMostPatternFileBytes.
bool oversized_pattern_file(const std::string& path);

}  // namespace tessarin::platform
