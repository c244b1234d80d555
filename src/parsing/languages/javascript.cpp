/*
 * Supplies the JavaScript tables for the extraction code shared with TypeScript; the walk itself,
 * with its handling of declarators and default exports, happens there.
 */
#include "parsing/languages/javascript_family.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kJavaScriptNodes[] = {
    {"function_declaration", SymbolKind::Function},
    {"generator_function_declaration", SymbolKind::Function},
    {"class_declaration", SymbolKind::Class},
    {"method_definition", SymbolKind::Method},
    {"field_definition", SymbolKind::Variable},
    {"public_field_definition", SymbolKind::Variable},
};

constexpr std::string_view kJavaScriptNameKinds[] = {"identifier", "property_identifier"};

// The last field is the entry point below: js_family::extract hands it to walk_child_nodes, so a
// child node comes back through it with this same dialect.
constexpr js_family::Dialect kJavaScript{kJavaScriptNodes, kJavaScriptNameKinds,
                                         extract_javascript_symbols};

}  // namespace

void extract_javascript_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                                std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  js_family::extract(kJavaScript, node, text, depth, sort_order, symbols);
}

}  // namespace tessarin::parsing
