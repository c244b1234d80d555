// Puts the read tools' bodies into the catalogue in place of their stubs.
#pragma once

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::read_tools {

void install_read_tools(ToolCatalogue& catalogue);

}  // namespace tessarin::protocol::read_tools
