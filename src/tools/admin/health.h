// health and health_compact: the full and the compact health report of
// this process, rendered on the blocking pool (the sidecar probe waits and
// the frecency read runs SQLite). Arguments are never read.
#pragma once

namespace tessarin::tools {

class ToolCatalogue;

void install_health_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
