// Which symbols a set of changed files added, removed or modified between
// two revisions, or between a revision and the working tree.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct git_repository;

namespace tessarin::tools::render {

// An empty `target` means the working tree. Paths are shown as given and
// read at `read_prefix` + path (a project below the repository's top).
// A binary, missing or unreadable side counts as empty.
std::string format_symbol_diff(std::string_view base, std::string_view target, const std::vector<std::string>& paths,
                               git_repository* repository, bool compact, bool summary_only,
                               std::string_view read_prefix = {});

// Sorted; "a, b, c, ... +2 more" past three.
std::string format_name_list(std::vector<std::string> names);

}  // namespace tessarin::tools::render
