/*
 * Binds the bodies of the three batch edit tools to their names in the tool catalogue, each
 * wrapped in a route that reads its input record.
 */
#include "protocol/edit_tools/install.h"

#include "protocol/edit_tools/batch_edit.h"
#include "protocol/edit_tools/batch_insert.h"
#include "protocol/edit_tools/batch_rename.h"
#include "protocol/edit_tools/frame.h"
#include "protocol/tool_catalogue.h"

namespace tessarin::protocol::edit_tools {

void install_edit_tools(ToolCatalogue& cat) {
  cat.set_handler("batch_insert", edit_method_route<BatchInsertInput>("batch_insert", execute_batch_insert));
  cat.set_handler("batch_edit", edit_method_route<BatchEditInput>("batch_edit", execute_batch_edit));
  // Unlike the other two, this route is given no tool name.
  cat.set_handler("batch_rename", edit_plain_route<BatchRenameInput>(execute_batch_rename));
}

}  // namespace tessarin::protocol::edit_tools
