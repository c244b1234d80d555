// Installs the edit tools' bodies over their pending stubs.
#pragma once

namespace tessarin::tools {
class ToolCatalogue;
}

namespace tessarin::tools::edit_tools {

// batch_insert, batch_edit and replace_symbol_body with their tool method;
// batch_rename, insert_symbol, delete_symbol and edit_within_symbol plain.
void install_edit_tools(ToolCatalogue& cat);

}  // namespace tessarin::tools::edit_tools
