// edit_plan: a symbol name, a file path or a `path::name` selector turned
// into a numbered plan of reading and editing calls.
#pragma once

#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "protocol/tool_inputs.h"
#include "runtime/runtime.h"

namespace tessarin::protocol::tools {

// The body, for the route and the daemon's route.
asio::awaitable<std::string> edit_plan(const McpServer& server, EditPlanInput input);

}  // namespace tessarin::protocol::tools
