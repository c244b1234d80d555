// The delete_symbol tool's body: forwarding, then the single-symbol pipeline
// and its operation on the blocking pool.
#pragma once

#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "protocol/tool_inputs.h"

namespace tessarin::protocol::edit_tools {

asio::awaitable<std::string> execute_delete_symbol(const McpServer& server, DeleteSymbolInput input);
// The local run, in the calling thread.
std::string delete_symbol_local(const McpServer& server, const DeleteSymbolInput& input);

}  // namespace tessarin::protocol::edit_tools
