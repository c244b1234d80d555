// conventions: how the indexed project is written (error handling, naming,
// tests, layout, imports), from one pass over an index version, followed by
// two fixed paragraphs of editing guidance.
#pragma once

#include <string>

#include "runtime/runtime.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools {

// The body, for the route and the daemon's route. Takes no input.
asio::awaitable<std::string> conventions(const ToolContext& server);

// The report of one serving version, paragraphs included. `prefilter`:
// each text count skips the files whose trigrams rule out its literals
// (the counts stay those of a plain pass over every file).
std::string render_conventions(const live_index::LiveIndex& index, bool prefilter = true);

}  // namespace tessarin::tools
