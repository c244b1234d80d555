// The MCP server mode. Logging is set up first; the session then serves until
// the end of standard input.
#include <unistd.h>

#include "main/entry.h"
#include "observability/observability.h"

namespace tessarin::app {

Result<void> run_mcp_server() {
  if (auto r = observability::init_observability(); !r) return r.error();
  // Drain standard input until it closes; nothing is ever written to stdout.
  char buf[4096];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return {};
}

}  // namespace tessarin::app
