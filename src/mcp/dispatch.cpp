/*
 * Answers one MCP request at a time: handle_request first checks the shape of the params, then
 * compares the method name with each request kind it knows. Handshake, ping and listings are built
 * on the spot, while tool calls, prompt requests and resource reads go to a coroutine that pulls
 * its fields out with member(). Failures travel as an RpcError inside the outcome, so a refused
 * request ends at the first check it fails. The catalogues are shared pointers that may be null,
 * and every use tests for that. The version helpers stand apart from this path and hold no state.
 */
#include "mcp/dispatch.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "mcp/call_bounds.h"
#include "mcp/prompt_catalogue.h"
#include "mcp/resource_reads.h"
#include "mcp/resources.h"
#include "observability/log.h"
#include "tools/core/path_arguments.h"
#include "tools/core/tool_catalogue.h"
#include "tools/render/budget.h"

namespace tessarin::mcp {

namespace {
constexpr const char* kLogTarget = "tessarin::tools::dispatch";

// Returns a pointer into `params`, valid only while that object lives unchanged. Absent params,
// params that are not an object and a missing key all give nullptr; a key whose value is JSON null
// gives a real pointer, so callers that treat null as absent must test is_null() themselves.
const ojson* member(const std::optional<ojson>& params, const char* key) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

// Params of a request kind must be an object when given.
std::optional<RpcError> params_shape(const std::optional<ojson>& params) {
  // An explicit null passes like absent params. A tools/call with null params therefore gets past
  // this and is answered with the missing `name` error instead.
  if (params && !params->is_object() && !params->is_null()) {
    return RpcError{kInvalidParams, "invalid type: params must be an object", std::nullopt};
  }
  return std::nullopt;
}

// The order of the checks decides which error a bad call gets: name, type of the arguments, task
// support, unknown tool, then size. `server` is a reference into the frame of handle_request,
// which stays suspended until this coroutine ends.
asio::awaitable<RpcOutcome> call_tool(const McpServer& server, std::optional<ojson> params, RequestContext ctx) {
  const ojson* name = member(params, "name");
  if (name == nullptr) co_return rpc_error(kInvalidParams, "missing field `name`");
  if (!name->is_string()) {
    co_return rpc_error(kInvalidParams,
                        fmt::format("invalid type: {}, expected a string",
                                    record::json::describe_unexpected(record::json::buffer_json_value(*name))));
  }
  std::string tool = name->get<std::string>();
  const ojson* args = member(params, "arguments");
  if (args != nullptr && !args->is_object() && !args->is_null()) {
    co_return rpc_error(kInvalidParams,
                        fmt::format("invalid type: {}, expected a map",
                                    record::json::describe_unexpected(record::json::buffer_json_value(*args))));
  }
  const ojson* task = member(params, "task");
  bool has_task = task != nullptr && !task->is_null();
  const tools::ToolRoute* route = server.tool_catalogue ? server.tool_catalogue->find(tool) : nullptr;
  // An unknown tool skips the support checks, since there is no definition to read them from.
  if (route != nullptr) {
    // Task support is absent ("forbidden") for every tool of this server.
    std::string support = "forbidden";
    // A definition can override the default through execution.taskSupport. A value other than
    // "required" or "forbidden", such as "optional", passes both tests below.
    if (auto ex = route->definition.find("execution"); ex != route->definition.end() && ex->is_object()) {
      if (auto ts = ex->find("taskSupport"); ts != ex->end() && ts->is_string()) support = ts->get<std::string>();
    }
    if (support == "required" && !has_task) co_return rpc_error(kMethodNotFound, "Tool requires task-based invocation");
    if (support == "forbidden" && has_task) {
      co_return rpc_error(kInvalidParams, "Tool does not support task-based invocation");
    }
  }
  // No handler runs for a call that carries a task. As this comes before the null test of `route`,
  // an unknown tool called with a task gets this internal error and not "tool not found".
  if (has_task) {
    log::info(kLogTarget, fmt::format("Enqueueing task for tool call: {}", tool));
    co_return rpc_error(kInternalError, "Task processing not implemented");
  }
  if (route == nullptr) co_return rpc_error(kInvalidParams, "tool not found");
  if (args != nullptr) {
    // Refuse before the arguments are copied and the handler starts. The limit is inclusive: a
    // `query` of 65536 bytes passes, one of 65537 is refused. Null arguments pass, as the check
    // looks only into objects.
    if (auto refusal = refuse_oversized_arguments(*args)) co_return *refusal;
  }
  tools::ToolCall call;
  call.tool_name = tool;
  // Null arguments are not copied, so the handler sees the same call as when the key is absent.
  // Paths are rewritten in the call's own copy, not in `params`.
  if (args != nullptr && args->is_object()) {
    call.arguments = *args;
    tools::relativize_path_arguments(tool, *call.arguments, tools::current_repo_root(server));
  }
  call.request = std::move(ctx);
  // Keep the catalogue (and so the handler) alive for the whole call.
  auto catalogue = server.tool_catalogue;
  RpcOutcome outcome = co_await route->handler(server, std::move(call));
  // Only a result holds JSON; an RpcError does not match the get_if and goes back unchanged.
  if (auto* result = std::get_if<ojson>(&outcome)) cap_tool_result(*result);
  co_return outcome;
}

asio::awaitable<RpcOutcome> get_prompt(const McpServer& server, std::optional<ojson> params, RequestContext ctx) {
  const ojson* name = member(params, "name");
  if (name == nullptr) co_return rpc_error(kInvalidParams, "missing field `name`");
  if (!name->is_string()) {
    co_return rpc_error(kInvalidParams,
                        fmt::format("invalid type: {}, expected a string",
                                    record::json::describe_unexpected(record::json::buffer_json_value(*name))));
  }
  std::string prompt = name->get<std::string>();
  const PromptRoute* route = server.prompt_catalogue ? server.prompt_catalogue->find(prompt) : nullptr;
  if (route == nullptr) {
    // The error data lists the valid names in byte order so that the client can correct itself;
    // without a catalogue the list is empty.
    auto names = ojson::array();
    if (server.prompt_catalogue) {
      for (auto& n : server.prompt_catalogue->names()) names.push_back(n);
    }
    ojson data = ojson::object();
    data["available_prompts"] = std::move(names);
    co_return rpc_error(kInvalidParams, fmt::format("prompt '{}' not found", prompt), std::move(data));
  }
  std::optional<ojson> arguments;
  if (const ojson* a = member(params, "arguments"); a != nullptr && !a->is_null()) arguments = *a;
  // `route` is a raw pointer into the catalogue, so this copy of the shared pointer must live
  // until the awaited handler is done.
  auto catalogue = server.prompt_catalogue;
  co_return co_await route->handler(server, prompt, std::move(arguments), std::move(ctx));
}

// Runs in the request's own task; the read needs no request context.
asio::awaitable<RpcOutcome> read_resource(const McpServer& server, const std::optional<ojson>& params) {
  const ojson* uri = member(params, "uri");
  if (uri == nullptr) co_return rpc_error(kInvalidParams, "missing field `uri`");
  if (!uri->is_string()) {
    co_return rpc_error(kInvalidParams,
                        fmt::format("invalid type: {}, expected a string",
                                    record::json::describe_unexpected(record::json::buffer_json_value(*uri))));
  }
  std::string text_uri = uri->get<std::string>();
  auto target = parse_resource_target(text_uri);
  // The parser gives either a target or a string with the reason, which becomes the error message
  // as it stands.
  if (auto* e = std::get_if<std::string>(&target)) co_return rpc_error(kInvalidParams, *e);
  std::string text = co_await read_resource_target(server, std::get<ResourceTarget>(target));
  ojson item = ojson::object();
  // Echoes the uri exactly as the client sent it, not a form rebuilt from the parsed target.
  item["uri"] = text_uri;
  item["mimeType"] = "text/markdown";
  item["text"] = tools::render::cap_to_answer_ceiling(std::move(text));
  ojson r = ojson::object();
  r["contents"] = ojson::array({std::move(item)});
  co_return r;
}

}  // namespace

std::string negotiate_protocol_version(std::optional<std::string_view> requested) {
  // An empty optional equals no string, so a client that names no version falls through to the
  // latest, as does an unknown one. The latest itself needs no entry here because the fallback
  // returns the same text.
  for (std::string_view known : {"2024-11-05", "2025-03-26"}) {
    if (requested == known) return std::string(known);
  }
  return kLatestProtocolVersion;
}

bool protocol_has_batches(std::string_view version) { return version == "2024-11-05" || version == "2025-03-26"; }

ojson initialize_result(const std::string& version) {
  ojson r = ojson::object();
  r["protocolVersion"] = version;
  // An empty object announces a capability without its optional features, such as list change
  // notices.
  ojson caps = ojson::object();
  caps["prompts"] = ojson::object();
  caps["resources"] = ojson::object();
  caps["tools"] = ojson::object();
  r["capabilities"] = std::move(caps);
  ojson info = ojson::object();
  info["name"] = kFrameworkName;
  info["version"] = kFrameworkVersion;
  r["serverInfo"] = std::move(info);
  return r;
}

// The parameters are taken by value because a coroutine keeps them in its frame; the coroutines
// awaited below refer to `server` there.
asio::awaitable<RpcOutcome> handle_request(McpServer server, std::string method, std::optional<ojson> params,
                                           RequestContext ctx) {
  if (auto e = params_shape(params)) co_return *e;
  // Reports the latest version whatever the params ask for; negotiate_protocol_version is not
  // consulted on this path.
  if (method == "initialize") co_return initialize_result(kLatestProtocolVersion);
  if (method == "ping") co_return ojson::object();
  if (method == "tools/list") {
    ojson r = ojson::object();
    r["tools"] = server.tool_catalogue ? server.tool_catalogue->definitions() : ojson::array();
    co_return r;
  }
  if (method == "tools/call") co_return co_await call_tool(server, std::move(params), std::move(ctx));
  if (method == "prompts/list") {
    ojson r = ojson::object();
    r["prompts"] = server.prompt_catalogue ? server.prompt_catalogue->definitions() : ojson::array();
    co_return r;
  }
  if (method == "prompts/get") co_return co_await get_prompt(server, std::move(params), std::move(ctx));
  if (method == "resources/list") co_return list_static_resources();
  if (method == "resources/templates/list") co_return list_resource_templates();
  if (method == "resources/read") co_return co_await read_resource(server, params);
  // Answers with an empty list of suggestions without reading the params.
  if (method == "completion/complete") {
    ojson values = ojson::object();
    values["values"] = ojson::array();
    ojson r = ojson::object();
    r["completion"] = std::move(values);
    co_return r;
  }
  co_return rpc_error(kMethodNotFound, method);
}

}  // namespace tessarin::mcp
