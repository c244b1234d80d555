// Installs conventions, edit_plan, investigation_suggest and
// context_inventory over their pending stubs.
#pragma once

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::tools {

void install_guidance_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::protocol::tools
