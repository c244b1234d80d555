// JSON-RPC pieces shared by the transport, the dispatch and the handlers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace tessarin::tools {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<ojson> data;
};

// A request's result object, or its error.
using RpcOutcome = std::variant<ojson, RpcError>;

inline RpcOutcome rpc_error(int code, std::string message, std::optional<ojson> data = std::nullopt) {
  return RpcError{code, std::move(message), std::move(data)};
}

// Handed unchanged to tool and prompt handlers.
struct RequestContext {
  ojson id;
  std::optional<ojson> meta;
  runtime::CancellationToken cancel;
};

}  // namespace tessarin::tools
