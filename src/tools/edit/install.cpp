/*
 * Binds each edit tool's name in the catalogue to its body through one of the two routes, which
 * fixes the input type and the shape of the answer.
 */
#include "tools/edit/install.h"

#include "tools/core/tool_catalogue.h"
#include "tools/edit/batch_edit.h"
#include "tools/edit/batch_insert.h"
#include "tools/edit/batch_rename.h"
#include "tools/edit/delete_symbol.h"
#include "tools/edit/edit_within_symbol.h"
#include "tools/edit/frame.h"
#include "tools/edit/insert_symbol.h"
#include "tools/edit/replace_symbol_body.h"

namespace tessarin::tools::edit_tools {

void install_edit_tools(ToolCatalogue& cat) {
  // The name stands twice: the first picks the catalogue entry, the second is the tool_name
  // run_edit_method receives, so keep them equal.
  cat.set_handler("batch_insert", edit_method_route<BatchInsertInput>("batch_insert", execute_batch_insert));
  cat.set_handler("batch_edit", edit_method_route<BatchEditInput>("batch_edit", execute_batch_edit));
  cat.set_handler("batch_rename", edit_plain_route<BatchRenameInput>(execute_batch_rename));
  cat.set_handler("replace_symbol_body",
                  edit_method_route<ReplaceSymbolBodyInput>("replace_symbol_body", execute_replace_symbol_body));
  // Plain routes never look at dry_run; the body handles it.
  cat.set_handler("insert_symbol", edit_plain_route<InsertSymbolInput>(execute_insert_symbol));
  cat.set_handler("delete_symbol", edit_plain_route<DeleteSymbolInput>(execute_delete_symbol));
  cat.set_handler("edit_within_symbol", edit_plain_route<EditWithinSymbolInput>(execute_edit_within_symbol));
}

}  // namespace tessarin::tools::edit_tools
