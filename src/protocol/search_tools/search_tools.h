// The bodies of search_symbols, find_references and find_dependents: plain
// coroutines over the server and the input record, answering text. The
// routes call them through the frame; the ask router and the daemon
// dispatcher call them directly.
#pragma once

#include <string>

#include "protocol/mcp_server.h"
#include "protocol/rpc.h"
#include "protocol/tool_inputs.h"

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::search_tools {

asio::awaitable<std::string> search_symbols(const McpServer& server, SearchSymbolsInput input);
asio::awaitable<std::string> find_references(const McpServer& server, FindReferencesInput input);
asio::awaitable<std::string> find_dependents(const McpServer& server, FindDependentsInput input);

}  // namespace tessarin::protocol::search_tools

namespace tessarin::protocol {

// Swaps the pending stubs of these tools for the routes of their bodies.
void install_search_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::protocol
