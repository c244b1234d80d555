// The route of a read tool without a tool method: the record is read (a
// failure is error -32602), the body runs and its text is the whole result,
// with no outcome class, status object or analytics record.
#pragma once

#include <functional>
#include <string>

#include "protocol/result_status.h"
#include "protocol/tool_catalogue.h"

namespace tessarin::protocol::read_tools {

template <typename R>
ToolHandler plain_read_route(std::function<asio::awaitable<std::string>(const McpServer&, R)> body) {
  std::function<asio::awaitable<RpcOutcome>(const McpServer&, R, ToolCall)> run =
      [body = std::move(body)](const McpServer& server, R record, ToolCall) -> asio::awaitable<RpcOutcome> {
    std::string text = co_await body(server, std::move(record));
    co_return RpcOutcome(result_status::plain_text_result(std::move(text)));
  };
  return record_handler<R>(std::move(run));
}

}  // namespace tessarin::protocol::read_tools
