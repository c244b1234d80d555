// g++ 12 pairs the coroutine frames of these routes with the wrong delete
// once it inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/change/change_tools.h"
#include "tools/core/tool_catalogue.h"
#include "tools/search/frame.h"

namespace tessarin::tools {

void install_change_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("what_changed", search_tools::plain_route<WhatChangedInput>(what_changed));
  catalogue.set_handler("diff_symbols", search_tools::plain_route<DiffSymbolsInput>(diff_symbols));
  catalogue.set_handler("analyze_file_impact", search_tools::plain_route<AnalyzeFileImpactInput>(analyze_file_impact));
}

}  // namespace tessarin::tools
