/*
 * Serves health and health_compact through one coroutine that differs only in tool name and
 * renderer. It renders on the blocking pool when the server has one, then records the text's size
 * in the session inventory.
 */
#include "protocol/tools/health.h"

#include "cli/version.h"
#include "protocol/format/health_report.h"
#include "protocol/mcp_server.h"
#include "protocol/tool_catalogue.h"
#include "runtime/runtime.h"

namespace tessarin::protocol {

namespace {

using Renderer = std::string (*)(const McpServer&, const format::HealthRequest&, const format::HealthNow&);

ToolHandler health_handler(std::string tool_name, Renderer render) {
  // The captures live in the closure, not in the coroutine frame, and tool_name is read after the
  // await, so the stored handler must outlive its running calls.
  return [tool_name = std::move(tool_name), render](const McpServer& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
    call = ToolCall{};  // the arguments go unread
    format::HealthRequest request;
    request.mode = format::local_runtime_mode(server);
    request.home = cli::tessarin_home_dir();
    // The job holds its own copy of the server's handles.
    auto job = [server, request, render] { return render(server, request, format::health_now()); };
    std::string text;
    if (server.blocking != nullptr) {
      text = co_await runtime::spawn_blocking(*server.blocking, std::move(job));
    } else {
      // With no pool the render runs inline and holds up the calling thread.
      text = job();
    }
    // Must precede the return, which moves text away.
    if (server.session_inventory) server.session_inventory->record_tool_tokens(tool_name, inventory_tokens(text.size()));
    co_return result_status::plain_text_result(std::move(text));
  };
}

}  // namespace

void install_health_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("health", health_handler("health", format::render_health_report));
  catalogue.set_handler("health_compact", health_handler("health_compact", format::render_compact_health));
}

}  // namespace tessarin::protocol
