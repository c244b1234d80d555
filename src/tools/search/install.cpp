/*
 * Binds three search tools to the catalogue: symbols and references through the route that
 * classifies the answer text, dependents through the one that returns it plain.
 */
#include "tools/core/tool_catalogue.h"
#include "tools/search/frame.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools {

void install_search_tools(ToolCatalogue& catalogue) {
  using namespace search_tools;
  catalogue.set_handler("search_symbols", status_route<SearchSymbolsInput>("search_symbols", search_symbols));
  catalogue.set_handler("find_references", status_route<FindReferencesInput>("find_references", find_references));
  catalogue.set_handler("find_dependents", plain_route<FindDependentsInput>(find_dependents));
}

}  // namespace tessarin::tools
