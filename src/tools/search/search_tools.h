// The bodies of search_symbols, find_references and find_dependents: plain
// coroutines over the server and the input record, answering text. The
// routes call them through the frame; the ask router and the daemon
// dispatcher call them directly.
#pragma once

#include <string>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools::search_tools {

asio::awaitable<std::string> search_symbols(const ToolContext& server, SearchSymbolsInput input);
asio::awaitable<std::string> find_references(const ToolContext& server, FindReferencesInput input);
asio::awaitable<std::string> find_dependents(const ToolContext& server, FindDependentsInput input);

}  // namespace tessarin::tools::search_tools

namespace tessarin::tools {

// Swaps the pending stubs of these tools for the routes of their bodies.
void install_search_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
