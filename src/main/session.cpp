// The MCP server mode. Logging is set up first; the session then serves MCP
// on standard input and output until the input closes.
#include "main/entry.h"
#include "observability/observability.h"
#include "protocol/mcp_server.h"
#include "protocol/stdio_server.h"
#include "runtime/runtime.h"

namespace tessarin::app {

Result<void> run_mcp_server() {
  if (auto r = observability::init_observability(); !r) return r.error();
  runtime::Runtime rt;
  auto server = protocol::new_mcp_server(protocol::project_name_for_root(std::nullopt), nullptr, std::nullopt,
                                         protocol::new_token_stats());
  protocol::serve_stdio(rt, std::move(server));
  return {};
}

}  // namespace tessarin::app
