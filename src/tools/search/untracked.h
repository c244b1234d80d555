// The project's untracked files that the index does not hold: the files the
// ignore-aware walk finds that git's index has no entry for (no status, so
// no tracked file is hashed), kept while nothing they derive from changed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools::search_tools {

// The untracked paths of the repository found from `root` upward, relative
// to `root` with "/" separators, in byte order without duplicates. Symbolic
// links, paths outside `root` (when it lies below the working directory) and
// paths that are not UTF-8 are left out. Any failure gives an empty list.
std::vector<std::string> list_untracked_files(const std::filesystem::path& root);

// The same for the server's root (else the discovered project root), less
// the paths `searched` holds: the version the answer came from, so a file
// the watcher indexes meanwhile is still named. The listing is reused while
// the server's watcher has seen no change below the root and git's index,
// the walked folders and their ignore files are unchanged on disk; a walk
// runs on the blocking pool when the server has one.
asio::awaitable<std::vector<std::string>> list_untracked_unindexed_files(const ToolContext& server,
                                                                         const live_index::LiveIndex& searched);

// The filter step alone: the paths `index` does not hold, order kept.
std::vector<std::string> drop_indexed_paths(std::vector<std::string> paths, const live_index::LiveIndex& index);

}  // namespace tessarin::tools::search_tools
