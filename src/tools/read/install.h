// Puts the read tools' bodies into the catalogue in place of their stubs.
#pragma once

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools::read_tools {

void install_read_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::tools::read_tools
