// Absolute paths in a call's arguments that lie inside the project root are
// rewritten to the relative path under it before any tool reads them, so
// every tool and resource answers the same for both spellings. Paths outside
// the root (also through a symlink) are left as given and refused as before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/rpc.h"

namespace tessarin::tools {

// The path under the canonical `root` that `text` names, when `text` is
// absolute and resolves (symlinks followed) inside it; "" for the root itself.
std::optional<std::string> relative_inside_root(std::string_view text, const std::filesystem::path& root);

// Rewrites the path-valued members of `args` (and of its `targets` and
// `edits` entries) in place. index_folder takes folders, not project paths,
// and is left alone.
void relativize_path_arguments(std::string_view tool_name, ojson& args,
                               const std::optional<std::filesystem::path>& root);

}  // namespace tessarin::tools
