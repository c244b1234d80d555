// Installs the edit tools' bodies over their pending stubs.
#pragma once

namespace tessarin::protocol {
class ToolCatalogue;
}

namespace tessarin::protocol::edit_tools {

// batch_insert and batch_edit with their tool method, batch_rename plain.
void install_edit_tools(ToolCatalogue& cat);

}  // namespace tessarin::protocol::edit_tools
