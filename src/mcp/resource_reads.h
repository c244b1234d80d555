// resources/read of the tessarin:// targets: each is its tool's answer,
// run through the tool's body without its route, so a read gets no outcome
// class, status object or analytics record.
#pragma once

#include <string>

#include "mcp/resources.h"
#include "mcp/rpc.h"
#include "tools/core/tool_context.h"

namespace tessarin::mcp {

// The body's answer text, whatever it says; a tool whose body is not built
// yet answers its pending text.
asio::awaitable<std::string> read_resource_target(const tools::ToolContext& server, const ResourceTarget& target);

}  // namespace tessarin::mcp
