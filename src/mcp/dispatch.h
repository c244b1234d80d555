// Answers every MCP request kind for one server: handshake, listings, tool
// calls and prompt requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/mcp_server.h"
#include "mcp/rpc.h"

namespace tessarin::mcp {

inline constexpr const char* kLatestProtocolVersion = "2025-06-18";
// The server name and version the handshake reports: the framework's own.
inline constexpr const char* kFrameworkName = "tessarin-mcp";
inline constexpr const char* kFrameworkVersion = "0.1.0";

// The client's version when this server speaks it (one of the revisions
// below), else the latest: answering a version it does not know would claim
// support for it, and the client could not tell that it must disconnect.
std::string negotiate_protocol_version(std::optional<std::string_view> requested);
// True for the protocol revisions that let a line carry a batch (an array
// of messages): "2024-11-05" and "2025-03-26"; "2025-06-18" dropped them.
bool protocol_has_batches(std::string_view version);
// The initialize result for `version`.
ojson initialize_result(const std::string& version);

// `params` is the request's "params" (absent: nullopt).
asio::awaitable<RpcOutcome> handle_request(McpServer server, std::string method, std::optional<ojson> params,
                                           RequestContext ctx);

}  // namespace tessarin::mcp
