// Installs conventions and edit_plan over their pending stubs.
#pragma once

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::tools {

void install_guidance_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::protocol::tools
