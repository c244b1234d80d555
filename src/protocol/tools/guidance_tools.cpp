/*
 * Registers four handlers: two go through plain_route with a typed input, while conventions and
 * context_inventory need only the server and so get small coroutines of their own.
 */
#include "protocol/tools/guidance_tools.h"

#include "protocol/search_tools/frame.h"
#include "protocol/tools/context_inventory.h"
#include "protocol/tools/conventions.h"
#include "protocol/tools/edit_plan.h"
#include "protocol/tools/investigation_suggest.h"

namespace tessarin::protocol::tools {

void install_guidance_tools(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  catalogue.set_handler("conventions", [](const McpServer& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
    // Done before the co_await, so the frame does not hold the request while conventions runs.
    call = ToolCall{};  // the arguments go unread
    co_return result_status::plain_text_result(co_await conventions(server));
  });
  catalogue.set_handler("edit_plan", search_tools::plain_route<EditPlanInput>(edit_plan));
  catalogue.set_handler("investigation_suggest", search_tools::plain_route<InvestigationInput>(investigation_suggest));
  catalogue.set_handler("context_inventory", [](const McpServer& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
    call = ToolCall{};  // the arguments go unread
    // The server is passed by reference and must stay alive until this await finishes.
    co_return result_status::plain_text_result(co_await context_inventory(server));
  });
}

}  // namespace tessarin::protocol::tools
