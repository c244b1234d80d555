// The frame every read tool body runs in (get_symbol, get_file_content):
// the index-state answer, the forwarding seam, work on the blocking pool and
// the route that times, classifies and wraps the answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "record/input_record.h"
#include "runtime/runtime.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/result_status.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools::read_tools {

using IndexVersion = std::shared_ptr<const live_index::LiveIndex>;

// The current version, never null: a server wired to no index reads as an
// empty one.
IndexVersion load_index_version(const ToolContext& server);

// "Index not loaded. ...", "Index is loading... try again shortly." or
// "Index degraded: ..." by the server's index status; none when Ready.
std::optional<std::string> index_state_answer(const ToolContext& server);

// The forwarding step of a daemon-backed session (daemon_proxy.h): the
// daemon's answer, or none when the body runs locally. The record goes out
// as write_record(record): every field, absent ones as null.
template <typename R>
asio::awaitable<std::optional<std::string>> forward_to_daemon(const ToolContext& server, std::string_view tool_name,
                                                              const R& record) {
  if (!holds_daemon_session(server)) co_return std::nullopt;
  // Named: g++ 12 mishandles temporaries in co_await expressions.
  const std::function<std::string()> body = [&record] { return record::input::write_record(record).dump(); };
  co_return co_await proxy_call(server, tool_name, body);
}

// Runs `fn` on the server's blocking pool (inline when it has none).
template <typename F>
auto run_blocking(const ToolContext& server, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  if (server.blocking == nullptr) co_return fn();
  co_return co_await runtime::spawn_blocking(*server.blocking, std::move(fn));
}

// A body may change the record (get_file_content normalises its path); the
// classifier then sees the record as the body left it.
template <typename R>
using ReadBody = std::function<asio::awaitable<std::string>(const ToolContext&, R&)>;
template <typename R>
using RecordClassifier = std::function<result_status::OutcomeClass(std::string_view answer, const R& record)>;

// The route: reads the record (a failure is error -32602 and nothing runs),
// then the tool method (run_with_status) over the body.
template <typename R>
ToolHandler read_tool_route(std::string tool_name, RecordClassifier<R> classify, ReadBody<R> body) {
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [tool_name, classify = std::move(classify), body = std::move(body)](const ToolContext& server, R record,
                                                                          ToolCall) -> asio::awaitable<RpcOutcome> {
    std::function<result_status::OutcomeClass(std::string_view)> by_text = [&classify, &record](
                                                                              std::string_view answer) {
      return classify(answer, record);
    };
    std::function<asio::awaitable<std::string>()> call = [&server, &body, &record]() -> asio::awaitable<std::string> {
      co_return co_await body(server, record);
    };
    co_return co_await run_with_status(server, tool_name, std::move(by_text), std::move(call));
  };
  return record_handler<R>(std::move(run));
}

}  // namespace tessarin::tools::read_tools
