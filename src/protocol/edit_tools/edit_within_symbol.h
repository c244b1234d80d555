// The edit_within_symbol tool's body: forwarding, then the single-symbol pipeline
// and its operation on the blocking pool.
#pragma once

#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "protocol/tool_inputs.h"

namespace tessarin::protocol::edit_tools {

asio::awaitable<std::string> execute_edit_within_symbol(const McpServer& server, EditWithinSymbolInput input);
// The local run, in the calling thread.
std::string edit_within_symbol_local(const McpServer& server, const EditWithinSymbolInput& input);

}  // namespace tessarin::protocol::edit_tools
