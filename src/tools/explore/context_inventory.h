// context_inventory: the session's inventory entry by entry (bodies fetched,
// symbols and files only listed, tool output sizes), read from nothing else.
#pragma once

#include <string>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools {
struct SessionInventorySnapshot;
}

namespace tessarin::tools {

std::string render_context_inventory(const SessionInventorySnapshot& snapshot);

// The body, for the route and the daemon's route. Takes no input.
asio::awaitable<std::string> context_inventory(const ToolContext& server);

}  // namespace tessarin::tools
