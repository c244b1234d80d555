// Read-only access to a project's git repository through libgit2: opening
// it, and a file's text at a revision or in the working directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct git_repository;

namespace tessarin::git {

struct RepositoryCloser {
  void operator()(git_repository* repo) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryCloser>;

// Discovers the repository from `dir` upward. Error: "failed to open git
// repository: {reason}".
Result<Repository> open_repo_or_message(const std::filesystem::path& dir);

// The text of `path` in the tree of `revision`; nothing when the revision,
// the path or a text blob is not there (binary or non-UTF-8 content
// included). Error only when a listed object cannot be loaded.
Result<std::optional<std::string>> read_blob_at_revision(git_repository* repo, std::string_view revision,
                                                         std::string_view path);

// The text of `path` in the working directory; nothing when it is missing,
// not a regular file, not UTF-8, or resolves outside the working directory.
Result<std::optional<std::string>> read_workdir_file(git_repository* repo, std::string_view path);

}  // namespace tessarin::git
