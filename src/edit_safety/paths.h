// Resolving a path that a caller named to a file inside the repository.
// Every path that reaches the disk on a caller's behalf goes through here.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tessarin::edit_safety {

// The canonical absolute path of an existing file inside `root`, or one of
// "path '{p}' is outside the repository", "cannot resolve repo root: {e}",
// "cannot resolve path '{p}': {e}". A ".." component is refused before any
// I/O; an absolute `relative_path` replaces the root in the join and must
// itself lie inside it.
Result<std::filesystem::path> resolve_path_in_repo(const std::filesystem::path& root, std::string_view relative_path);

// The absolute path an edit or a freshness check works on: the resolved
// file, or for a file that does not exist yet the canonical root joined with
// the path, when the nearest existing ancestor lies inside the root.
// Absolute paths and ".." are refused at once.
Result<std::filesystem::path> resolve_edit_path(const std::filesystem::path& root, std::string_view path);

// True when the error of one of the resolvers means "outside the repository".
bool is_outside_repository_error(std::string_view text);

// Whole-component containment of two canonical paths: "/repo-evil/x" is not
// inside "/repo".
bool path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

}  // namespace tessarin::edit_safety
