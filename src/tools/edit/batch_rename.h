// The batch_rename tool's body: forwarding, then the gates and the engine on the
// blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

asio::awaitable<std::string> execute_batch_rename(const ToolContext& server, BatchRenameInput input);
// The local run, in the calling thread.
std::string batch_rename_local(const ToolContext& server, const BatchRenameInput& input);

// The freshness guard over every indexed file before a rename; true when
// every file was current. Logs what it repaired; never fails.
bool prepare_batch_rename(const ToolContext& server, const std::filesystem::path& root);

}  // namespace tessarin::tools::edit_tools
