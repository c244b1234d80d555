// The route of a read tool without a tool method: the record is read (a
// failure is error -32602), the body runs and its text is the whole result,
// with no outcome class, status object or analytics record.
#pragma once

#include <functional>
#include <string>

#include "tools/core/result_status.h"
#include "tools/core/tool_catalogue.h"

namespace tessarin::tools::read_tools {

template <typename R>
ToolHandler plain_read_route(std::function<asio::awaitable<std::string>(const ToolContext&, R)> body) {
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [body = std::move(body)](const ToolContext& server, R record, ToolCall) -> asio::awaitable<RpcOutcome> {
    std::string text = co_await body(server, std::move(record));
    co_return RpcOutcome(result_status::plain_text_result(std::move(text)));
  };
  return record_handler<R>(std::move(run));
}

}  // namespace tessarin::tools::read_tools
