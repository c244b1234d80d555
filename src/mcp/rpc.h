// The JSON-RPC pieces the transport shares with the tool routes, named in
// the transport's namespace.
#pragma once

#include "tools/core/rpc.h"

namespace tessarin::mcp {

namespace asio = boost::asio;
using tools::kInternalError;
using tools::kInvalidParams;
using tools::kInvalidRequest;
using tools::kMethodNotFound;
using tools::kParseError;
using tools::ojson;
using tools::RequestContext;
using tools::rpc_error;
using tools::RpcError;
using tools::RpcOutcome;

}  // namespace tessarin::mcp
