// The batch_edit tool's body: forwarding, then the gates and the engine on the
// blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

asio::awaitable<std::string> execute_batch_edit(const ToolContext& server, BatchEditInput input);
// The local run, in the calling thread.
std::string batch_edit_local(const ToolContext& server, const BatchEditInput& input);

}  // namespace tessarin::tools::edit_tools
