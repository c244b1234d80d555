// The frame every search tool body runs on (search_symbols, search_text,
// search_files, find_references, find_dependents).
//
// A tool module writes its body as a plain coroutine over the server and its
// input record, returning the answer text, and installs it with one route:
//
//   asio::awaitable<std::string> search_text(const ToolContext& server, SearchTextInput input) {
//     if (auto answer = co_await proxy_tool_call(server, "search_text", input)) co_return *answer;
//     auto gated = load_gated_index(server);
//     if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
//     const auto& index = *std::get<IndexVersion>(gated);
//     ... // later steps load again with load_current_index(server)
//     record_answer_tokens(server, "search_text", text.size(), naive_tokens);
//     co_return render::truncate_to_token_budget(std::move(text), input.max_tokens);
//   }
//   cat.set_handler("search_text", status_route<SearchTextInput>("search_text", search_text));
//
// status_route reads the record (a failed read is error -32602 and nothing
// runs), runs the body, classifies the text by the tool's table and wraps it
// with its result status; plain_route hands the text back as one plain text
// item (find_dependents). The `ask` router and the daemon dispatcher call the
// bodies directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "record/input_record.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools::search_tools {

using IndexVersion = std::shared_ptr<const live_index::LiveIndex>;

// Which maps of a version a reader needs: all of them, or none of the maps
// over reference and symbol indices, imports and paths (a restored version
// is served before those are made; live_index::load_live_index_before_ref_maps).
enum class MapsNeeded : std::uint8_t { All, NoRefMaps };

// The current version, never null: a server wired to no index reads as an
// empty one.
IndexVersion load_current_index(const ToolContext& server, MapsNeeded needed = MapsNeeded::All);

// The index-state gate: the server's status (Loading while the cold build
// runs) decides, else the loaded version's own state; a version to work on,
// or the whole answer ("Index not loaded. ...", "Index is loading...",
// "Index degraded: ...").
std::variant<IndexVersion, std::string> load_gated_index(const ToolContext& server,
                                                        MapsNeeded needed = MapsNeeded::All);

// Writes "max_tokens" into a forwarded object: the budget, or null.
void insert_max_tokens_param(nlohmann::json& params, std::optional<std::uint64_t> max_tokens);

// A record as the object forwarded to the daemon: every field under its
// wire name, absent values as null, keys in byte order.
template <typename R>
nlohmann::json forwarded_params(const R& record) {
  nlohmann::json params = nlohmann::json::parse(record::input::write_record(record).dump());
  if constexpr (requires { record.max_tokens; }) insert_max_tokens_param(params, record.max_tokens);
  return params;
}

using tools::ProxyOutcome;

// Forwards the call when the session is daemon-backed (daemon_proxy.h); in a
// local session the answer is to run locally at once and `params` is not
// built.
asio::awaitable<ProxyOutcome> proxy_forwarded_call(const ToolContext& server, std::string_view tool_name,
                                                   const std::function<nlohmann::json()>& params);

template <typename R>
asio::awaitable<ProxyOutcome> proxy_tool_call(const ToolContext& server, std::string_view tool_name, const R& record) {
  // Named: g++ 12 mishandles temporaries in co_await expressions.
  const std::function<nlohmann::json()> params = [&record] { return forwarded_params(record); };
  co_return co_await proxy_forwarded_call(server, tool_name, params);
}

// The closing records of a rendered answer, measured before any cut:
// token savings (when the server keeps them) with the naive equivalent
// `naive_tokens`, then the tool's token counter. Bytes / 4, capped.
void record_answer_tokens(const ToolContext& server, std::string_view tool_name, std::uint64_t answer_bytes,
                          std::optional<std::uint64_t> naive_tokens);

template <typename R>
using SearchBody = std::function<asio::awaitable<std::string>(const ToolContext&, R)>;

// The route of a tool with an outcome class (its classifier by name).
template <typename R>
ToolHandler status_route(std::string tool_name, SearchBody<R> body) {
  Classifier classify = classifier_for(tool_name);
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [tool_name, classify, body = std::move(body)](const ToolContext& server, R record,
                                                    ToolCall) -> asio::awaitable<RpcOutcome> {
    std::function<asio::awaitable<std::string>()> call = [&server, &body, &record]() -> asio::awaitable<std::string> {
      co_return co_await body(server, std::move(record));
    };
    co_return co_await run_with_status(server, tool_name, classify, std::move(call));
  };
  return record_handler<R>(std::move(run));
}

// The same for a body that watches the call's cancellation.
template <typename R>
using CancellableSearchBody =
    std::function<asio::awaitable<std::string>(const ToolContext&, R, runtime::CancellationToken)>;

template <typename R>
ToolHandler status_route(std::string tool_name, CancellableSearchBody<R> body) {
  Classifier classify = classifier_for(tool_name);
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [tool_name, classify, body = std::move(body)](const ToolContext& server, R record,
                                                    ToolCall call) -> asio::awaitable<RpcOutcome> {
    std::function<asio::awaitable<std::string>()> step = [&server, &body, &record,
                                                          &call]() -> asio::awaitable<std::string> {
      co_return co_await body(server, std::move(record), call.request.cancel);
    };
    co_return co_await run_with_status(server, tool_name, classify, std::move(step));
  };
  return record_handler<R>(std::move(run));
}

// The route of a tool answered as plain text: no class, no call record.
template <typename R>
ToolHandler plain_route(SearchBody<R> body) {
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [body = std::move(body)](const ToolContext& server, R record, ToolCall) -> asio::awaitable<RpcOutcome> {
    co_return result_status::plain_text_result(co_await body(server, std::move(record)));
  };
  return record_handler<R>(std::move(run));
}

}  // namespace tessarin::tools::search_tools
