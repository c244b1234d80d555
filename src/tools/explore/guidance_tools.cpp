/*
 * Binds four tool names to their text-producing bodies. The two that take input go through
 * plain_route, which is given their input type; the other two drop the call and pass on only the
 * server context.
 */
#include "tools/explore/guidance_tools.h"

#include "tools/explore/context_inventory.h"
#include "tools/explore/conventions.h"
#include "tools/explore/edit_plan.h"
#include "tools/explore/investigation_suggest.h"
#include "tools/search/frame.h"

namespace tessarin::tools {

void install_guidance_tools(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  catalogue.set_handler("conventions", [](const ToolContext& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
    // Overwriting the parameter lets the arguments go before the wait, instead of holding them in
    // the coroutine frame until the answer is ready.
    call = ToolCall{};  // the arguments go unread
    co_return result_status::plain_text_result(co_await conventions(server));
  });
  catalogue.set_handler("edit_plan", search_tools::plain_route<EditPlanInput>(edit_plan));
  catalogue.set_handler("investigation_suggest", search_tools::plain_route<InvestigationInput>(investigation_suggest));
  catalogue.set_handler("context_inventory",
                        [](const ToolContext& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
                          call = ToolCall{};  // the arguments go unread
                          co_return result_status::plain_text_result(co_await context_inventory(server));
                        });
}

}  // namespace tessarin::tools
