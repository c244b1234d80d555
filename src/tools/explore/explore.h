// explore: a topic in plain words answered with the symbols, code lines and
// files that stand for it, and at greater depth their signatures, users,
// implementations and type dependencies.
#pragma once

#include <string>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {

// The body, for the route, `ask` and the daemon's route. A cancelled request
// stops between terms and stages; its (empty) answer is never sent.
asio::awaitable<std::string> explore(const ToolContext& server, ExploreInput input,
                                     runtime::CancellationToken cancel = {});

}  // namespace tessarin::tools
