// edit_plan: a symbol name, a file path or a `path::name` selector turned
// into a numbered plan of reading and editing calls.
#pragma once

#include <string>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {

// The body, for the route and the daemon's route.
asio::awaitable<std::string> edit_plan(const ToolContext& server, EditPlanInput input);

}  // namespace tessarin::tools
