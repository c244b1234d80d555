/*
 * Turns a C# syntax node into at most one symbol, then goes on through its children. The node's
 * kind is looked up in a fixed table, and a match that also has a name is recorded under the `///`
 * documentation style. The child walk gets this same extractor as its callback, so the symbol list
 * and the running sort order are shared by the whole recursion.
 */
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kCsharpNodes[] = {
    {"class_declaration", SymbolKind::Class},
    {"struct_declaration", SymbolKind::Struct},
    {"interface_declaration", SymbolKind::Interface},
    {"enum_declaration", SymbolKind::Enum},
    {"method_declaration", SymbolKind::Method},
    {"constructor_declaration", SymbolKind::Function},
    {"local_function_statement", SymbolKind::Function},
    {"property_declaration", SymbolKind::Variable},
    {"namespace_declaration", SymbolKind::Module},
    {"file_scoped_namespace_declaration", SymbolKind::Module},
};

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr std::string_view kDocPrefixes[] = {"///"};
constexpr DocCommentStyle kCsharpDocs{kCommentKinds, std::span<const std::string_view>(kDocPrefixes)};

// The "name" field whatever its kind, so 'namespace A.B' is named "A.B".
std::optional<std::string> csharp_name(TSNode node, std::string_view text) {
  constexpr std::string_view kField = "name";
  TSNode name = ts_node_child_by_field_name(node, kField.data(), kField.size());
  if (!ts_node_is_null(name)) return node_text_utf8(name, text);
  // Reached only when the node has no name field; if this finds nothing either, the node is not
  // recorded.
  return child_text_by_kind(node, text, {"identifier"});
}

}  // namespace

void extract_csharp_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                            std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  const std::optional<SymbolKind> kind = classify_node(kCsharpNodes, node_kind(node));
  if (kind) {
    if (std::optional<std::string> name = csharp_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kCsharpDocs};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  // Runs for unmatched and nameless nodes too, so that declarations nested inside them are still
  // reached.
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_csharp_symbols);
}

}  // namespace tessarin::parsing
