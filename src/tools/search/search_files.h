// The search_files tool: estimate, exact path resolution, the co-change
// listing of `changed_with` and the ranked path search with frecency or
// co-change fusion, capability lines and the ranking explanation.
#pragma once

#include <string>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools::search_tools {

asio::awaitable<std::string> search_files(const ToolContext& server, SearchFilesInput input);

// "Estimate for search_files: ~{limit × 10 + 30} tokens (limit={limit})".
std::string search_files_estimate(std::optional<std::uint32_t> limit);

}  // namespace tessarin::tools::search_tools
