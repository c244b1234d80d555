/*
 * Assembles the state of an MCP server by wrapping a tool context and adding the prompt catalogue.
 * The daemon-backed variant goes through the plain constructor function first and then fills in
 * the members that only it needs, starting from an empty index.
 */
#include "mcp/mcp_server.h"

#include "mcp/prompt_catalogue.h"
#include "mcp/prompt_routes.h"

#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "tools/core/index_switch.h"
#include "tools/core/shared_index_state.h"
#include "watcher/status.h"
#include "watcher/supervisor.h"

namespace tessarin::mcp {

McpServer new_mcp_server(std::string project_name, std::shared_ptr<tools::IndexStateSource> index,
                         std::optional<std::filesystem::path> repo_root,
                         std::shared_ptr<analytics::TokenStats> token_stats) {
  // Initialises the ToolContext base; the prompt catalogue stays null until the next statement.
  McpServer s{
      tools::new_tool_context(std::move(project_name), std::move(index), std::move(repo_root), std::move(token_stats))};
  s.prompt_catalogue = std::make_shared<const PromptCatalogue>(build_prompt_catalogue());
  return s;
}

McpServer new_daemon_backed_server(std::string project_name, std::optional<std::filesystem::path> repo_root,
                                   std::shared_ptr<tools::DaemonSlot> slot, runtime::BlockingPool* blocking) {
  auto shared = live_index::new_shared_index(live_index::new_empty_live_index());
  auto state = std::make_shared<tools::SharedIndexState>(shared);
  McpServer s = new_mcp_server(std::move(project_name), state, std::move(repo_root), nullptr);
  // Moved only now, after `state` was built from the same pointer, so the tools' index source and
  // this member refer to one index.
  s.shared_index = std::move(shared);
  s.watcher_status = watcher::new_watcher_status();
  s.running_watcher = std::make_shared<watcher::RunningWatcher>();
  s.index_switch = std::make_shared<tools::IndexSwitchLock>();
  s.daemon_session = std::move(slot);
  s.blocking = blocking;
  return s;
}

}  // namespace tessarin::mcp
