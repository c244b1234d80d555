// g++ 12 pairs the coroutine frames of these routes with the wrong delete
// once it inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "protocol/search_tools/frame.h"
#include "protocol/tool_catalogue.h"
#include "protocol/tools/change_tools.h"

namespace tessarin::protocol {

void install_change_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("what_changed", search_tools::plain_route<WhatChangedInput>(what_changed));
  catalogue.set_handler("diff_symbols", search_tools::plain_route<DiffSymbolsInput>(diff_symbols));
  catalogue.set_handler("analyze_file_impact", search_tools::plain_route<AnalyzeFileImpactInput>(analyze_file_impact));
}

}  // namespace tessarin::protocol
