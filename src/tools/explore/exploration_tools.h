// Installs the bodies of the exploration tools over their pending stubs.
#pragma once

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools {

void install_exploration_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
