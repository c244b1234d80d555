// The state of one MCP server: the tools' context, which tool routes read,
// and the prompt catalogue only the transport answers from. Copies share
// one state, as the context's do.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analytics/token_stats.h"
#include "runtime/runtime.h"
#include "tools/core/daemon_proxy.h"
#include "tools/core/index_state.h"
#include "tools/core/tool_context.h"

namespace tessarin::mcp {

class PromptCatalogue;

struct McpServer : tools::ToolContext {
  std::shared_ptr<const PromptCatalogue> prompt_catalogue;
};

McpServer new_mcp_server(std::string project_name, std::shared_ptr<tools::IndexStateSource> index,
                         std::optional<std::filesystem::path> repo_root,
                         std::shared_ptr<analytics::TokenStats> token_stats);

// The server of a daemon-backed session: the daemon's project name, the
// root kept for reconnecting, an empty index of its own (the local fallback
// builds it), a watcher status no watcher ever drives, no token stats, and
// the daemon slot. `blocking` runs the fallback's build.
McpServer new_daemon_backed_server(std::string project_name, std::optional<std::filesystem::path> repo_root,
                                   std::shared_ptr<tools::DaemonSlot> slot, runtime::BlockingPool* blocking);

}  // namespace tessarin::mcp
