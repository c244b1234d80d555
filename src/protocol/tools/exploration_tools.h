// Installs the bodies of the exploration tools over their pending stubs.
#pragma once

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::tools {

void install_exploration_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::protocol::tools
