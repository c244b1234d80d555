/*
 * Records PHP classes, traits, interfaces, enums, methods and functions, taking the kind from the
 * node table alone. A node with a kind but no name child adds no symbol, yet its children are
 * still walked.
 */
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kPhpNodes[] = {
    {"class_declaration", SymbolKind::Class},
    {"trait_declaration", SymbolKind::Trait},
    {"interface_declaration", SymbolKind::Interface},
    {"enum_declaration", SymbolKind::Enum},
    {"method_declaration", SymbolKind::Method},
    {"function_definition", SymbolKind::Function},
};

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr std::string_view kDocPrefixes[] = {"/**"};
constexpr DocCommentStyle kPhpDocs{kCommentKinds, std::span<const std::string_view>(kDocPrefixes)};

}  // namespace

void extract_php_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                         std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  const std::optional<SymbolKind> kind = classify_node(kPhpNodes, node_kind(node));
  if (kind) {
    if (std::optional<std::string> name = child_text_by_kind(node, text, {"name"})) {
      ExtractContext ctx{text, sort_order, symbols, kPhpDocs};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_php_symbols);
}

}  // namespace tessarin::parsing
