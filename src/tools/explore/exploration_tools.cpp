/*
 * Binds two tool names in the catalogue to coroutines that run the tool and hand back its text as
 * an outcome.
 */
#include "tools/explore/exploration_tools.h"

#include "tools/explore/explore.h"
#include "tools/read/get_repo_map.h"
#include "tools/search/frame.h"

namespace tessarin::tools {

void install_exploration_tools(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  catalogue.set_handler("get_repo_map", search_tools::plain_route<GetRepoMapInput>(get_repo_map));
  // Written out as a lambda so that the request's cancel token reaches explore, which checks it
  // between its stages.
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, ExploreInput, ToolCall)> run =
      [](const ToolContext& server, ExploreInput input, ToolCall call) -> asio::awaitable<RpcOutcome> {
    co_return result_status::plain_text_result(co_await explore(server, std::move(input), call.request.cancel));
  };
  catalogue.set_handler("explore", record_handler<ExploreInput>(std::move(run)));
}

}  // namespace tessarin::tools
