#include "mcp/mcp_server.h"

#include "mcp/prompt_catalogue.h"
#include "mcp/prompt_routes.h"

namespace tessarin::mcp {

McpServer new_mcp_server(std::string project_name, std::shared_ptr<tools::IndexStateSource> index,
                         std::optional<std::filesystem::path> repo_root,
                         std::shared_ptr<analytics::TokenStats> token_stats) {
  McpServer s{
      tools::new_tool_context(std::move(project_name), std::move(index), std::move(repo_root), std::move(token_stats))};
  s.prompt_catalogue = std::make_shared<const PromptCatalogue>(build_prompt_catalogue());
  return s;
}

}  // namespace tessarin::mcp
