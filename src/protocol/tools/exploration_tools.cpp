/*
 * Binds get_repo_map to the shared plain route, and explore to a coroutine wrapped by
 * record_handler that also hands on the call's cancel member.
 */
#include "protocol/tools/exploration_tools.h"

#include "protocol/search_tools/frame.h"
#include "protocol/tools/explore.h"
#include "protocol/tools/get_repo_map.h"

namespace tessarin::protocol::tools {

void install_exploration_tools(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  catalogue.set_handler("get_repo_map", search_tools::plain_route<GetRepoMapInput>(get_repo_map));
  std::function<asio::awaitable<RpcOutcome>(const McpServer&, ExploreInput, ToolCall)> run =
      [](const McpServer& server, ExploreInput input, ToolCall call) -> asio::awaitable<RpcOutcome> {
    // The by-value call lives in the coroutine frame, so its cancel member outlasts each
    // suspension of explore.
    co_return result_status::plain_text_result(co_await explore(server, std::move(input), call.request.cancel));
  };
  catalogue.set_handler("explore", record_handler<ExploreInput>(std::move(run)));
}

}  // namespace tessarin::protocol::tools
