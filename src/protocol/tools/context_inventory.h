// context_inventory: the session's inventory entry by entry (bodies fetched,
// symbols and files only listed, tool output sizes), read from nothing else.
#pragma once

#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "runtime/runtime.h"

namespace tessarin::protocol {
struct SessionInventorySnapshot;
}

namespace tessarin::protocol::tools {

std::string render_context_inventory(const SessionInventorySnapshot& snapshot);

// The body, for the route and the daemon's route. Takes no input.
asio::awaitable<std::string> context_inventory(const McpServer& server);

}  // namespace tessarin::protocol::tools
