/*
 * Records Kotlin objects, functions and the class family as symbols. A node is first given a kind,
 * from its keyword for class_declaration and from the table otherwise; a kind with a name becomes
 * a symbol, and the walk then offers the children to the same extractor.
 */
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"line_comment", "multiline_comment"};
constexpr std::string_view kDocPrefixes[] = {"/**"};
const DocCommentStyle kKotlinDocStyle{kCommentKinds, std::span<const std::string_view>(kDocPrefixes)};

constexpr std::string_view kNameKinds[] = {"type_identifier", "simple_identifier"};

constexpr NodeKindRow kNodeTable[] = {
    {"object_declaration", SymbolKind::Module},
    {"function_declaration", SymbolKind::Function},
};

// Interfaces, enums and classes all parse as class_declaration; the keyword
// child tells them apart.
SymbolKind class_declaration_kind(TSNode node, std::string_view text) {
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Compares the whole source text of a direct child, so the word "interface" somewhere inside a
    // class body does not count. For "enum class Color" the "enum" child returns Enum; a plain
    // "class Color" matches neither word and falls through to Class.
    std::string_view child_text = node_text(ts_node_child(node, i), text);
    if (child_text == "interface") return SymbolKind::Interface;
    if (child_text == "enum") return SymbolKind::Enum;
  }
  return SymbolKind::Class;
}

}  // namespace

void extract_kotlin_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                            std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::string_view kind_name = node_kind(node);
  std::optional<SymbolKind> kind;
  if (kind_name == "class_declaration") {
    kind = class_declaration_kind(node, text);
  } else {
    kind = classify_node(kNodeTable, kind_name);
  }
  if (kind) {
    if (auto name = child_text_by_kind(node, text, kNameKinds)) {
      ExtractContext ctx{text, sort_order, symbols, kKotlinDocStyle};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_kotlin_symbols);
}

}  // namespace tessarin::parsing
