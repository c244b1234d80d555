// The batch_insert tool's body: forwarding, then the gates and the engine on the
// blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "protocol/tool_inputs.h"

namespace tessarin::protocol::edit_tools {

asio::awaitable<std::string> execute_batch_insert(const McpServer& server, BatchInsertInput input);
// The local run, in the calling thread.
std::string batch_insert_local(const McpServer& server, const BatchInsertInput& input);

}  // namespace tessarin::protocol::edit_tools
