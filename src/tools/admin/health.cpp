/*
 * Registers two tools that share one handler and differ in the name and the render function given
 * to it. A call is first offered to the daemon, whose answer is passed on as it is; without one
 * the report is rendered here, on the blocking pool if there is one, and its size is recorded in
 * the session inventory.
 */
#include "tools/admin/health.h"

#include "install/version.h"
#include "runtime/runtime.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"
#include "tools/render/health_report.h"

namespace tessarin::tools {

namespace {

using Renderer = std::string (*)(const ToolContext&, const render::HealthRequest&, const render::HealthNow&);

ToolHandler health_handler(std::string tool_name, Renderer render) {
  return [tool_name = std::move(tool_name), render](const ToolContext& server,
                                                    ToolCall call) -> asio::awaitable<RpcOutcome> {
    call = ToolCall{};  // the arguments go unread
    // The daemon's answer is its project's; nothing is recorded here.
    if (auto answer = co_await proxy_parameterless_tool_call(server, tool_name))
      co_return result_status::plain_text_result(std::move(*answer));
    // Mode and home are settled before the job is queued, whereas health_now() is called inside
    // it, so its reading belongs to the rendering and not to the queueing.
    render::HealthRequest request;
    request.mode = render::local_runtime_mode(server);
    request.home = install::tessarin_home_dir();
    // The job holds its own copy of the server's handles.
    auto job = [server, request, render] { return render(server, request, render::health_now()); };
    std::string text;
    if (server.blocking != nullptr) {
      text = co_await runtime::spawn_blocking(*server.blocking, std::move(job));
    } else {
      text = job();
    }
    if (server.session_inventory)
      server.session_inventory->record_tool_tokens(tool_name, inventory_tokens(text.size()));
    co_return result_status::plain_text_result(std::move(text));
  };
}

}  // namespace

void install_health_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("health", health_handler("health", render::render_health_report));
  catalogue.set_handler("health_compact", health_handler("health_compact", render::render_compact_health));
}

}  // namespace tessarin::tools
