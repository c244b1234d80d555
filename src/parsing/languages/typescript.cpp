/*
 * Supplies the TypeScript tables for the extractor shared by the JavaScript family: which node
 * kinds become symbols, and which child kinds can hold their names. The entry point only forwards
 * its arguments with that dialect.
 */
#include "parsing/languages/javascript_family.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

// Both module node kinds map to Module, and both class field kinds to Variable, so either spelling
// gives the same symbol kind.
constexpr NodeKindRow kTypeScriptNodes[] = {
    {"function_declaration", SymbolKind::Function},
    {"generator_function_declaration", SymbolKind::Function},
    {"class_declaration", SymbolKind::Class},
    {"abstract_class_declaration", SymbolKind::Class},
    {"method_definition", SymbolKind::Method},
    {"interface_declaration", SymbolKind::Interface},
    {"type_alias_declaration", SymbolKind::Type},
    {"enum_declaration", SymbolKind::Enum},
    {"module", SymbolKind::Module},
    {"internal_module", SymbolKind::Module},
    {"field_definition", SymbolKind::Variable},
    {"public_field_definition", SymbolKind::Variable},
};

constexpr std::string_view kTypeScriptNameKinds[] = {"identifier", "type_identifier",
                                                     "property_identifier"};

// Names the entry point before its definition below, so an included header has to declare it.
constexpr js_family::Dialect kTypeScript{kTypeScriptNodes, kTypeScriptNameKinds,
                                         extract_typescript_symbols};

}  // namespace

void extract_typescript_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                                std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  js_family::extract(kTypeScript, node, text, depth, sort_order, symbols);
}

}  // namespace tessarin::parsing
