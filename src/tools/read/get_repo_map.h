// get_repo_map: the project at one of three levels (compact map, flat file
// list, directory tree), or what such an answer would cost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/shared_index.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {

// The body, for the route, the resources and the daemon's route.
asio::awaitable<std::string> get_repo_map(const ToolContext& server, GetRepoMapInput input);

// The full level: "{project}  ({files} files, {symbols} symbols)" and one
// padded line per entry.
std::string render_repo_map_directory_lines(const std::vector<live_index::FileEntry>& entries, std::uint64_t file_count,
                                            std::uint64_t symbol_count, std::string_view project);

}  // namespace tessarin::tools
