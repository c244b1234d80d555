// Installs conventions, edit_plan, investigation_suggest and
// context_inventory over their pending stubs.
#pragma once

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools {

void install_guidance_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
