// The delete_symbol tool's body: forwarding, then the single-symbol pipeline
// and its operation on the blocking pool.
#pragma once

#include <string>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit_tools {

asio::awaitable<std::string> execute_delete_symbol(const ToolContext& server, DeleteSymbolInput input);
// The local run, in the calling thread.
std::string delete_symbol_local(const ToolContext& server, const DeleteSymbolInput& input);

}  // namespace tessarin::tools::edit_tools
