#include <optional>
#include <string>

#include "parsing/grammars.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"line_comment", "block_comment"};
// Only Javadoc counts.
constexpr std::string_view kDocPrefixes[] = {"/**"};
constexpr DocCommentStyle kJavaDocStyle{kCommentKinds, kDocPrefixes, nullptr};

// The node table with field declarations, which make a Variable per declarator.
constexpr NodeKindRow kJavaNodesAndFields[] = {
    {"class_declaration", SymbolKind::Class},
    {"record_declaration", SymbolKind::Class},
    {"enum_declaration", SymbolKind::Enum},
    {"interface_declaration", SymbolKind::Interface},
    {"annotation_type_declaration", SymbolKind::Interface},
    {"method_declaration", SymbolKind::Method},
    {"constructor_declaration", SymbolKind::Function},
    {"field_declaration", SymbolKind::Variable},
};

std::optional<std::string> java_name(TSNode node, std::string_view text) {
  return child_text_by_kind(node, text, {"identifier"});
}

// One Variable per declarator, each with the whole declaration's ranges and
// docs; the declaration is not walked further.
void push_field_variables(TSNode field, std::string_view text, std::uint32_t depth,
                          ExtractContext& ctx) {
  std::uint32_t count = ts_node_child_count(field);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(field, i);
    if (node_kind(child) != "variable_declarator") continue;
    auto name = java_name(child, text);
    if (name) push_symbol_with_docs(field, std::move(*name), SymbolKind::Variable, depth, ctx);
  }
}

}  // namespace

void extract_java_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  // By symbol id: every node of the file comes through here.
  static const NodeKindTable table(grammar_by_name("java"), kJavaNodesAndFields);
  ExtractContext ctx{text, sort_order, symbols, kJavaDocStyle};
  std::optional<SymbolKind> symbol_kind = table.classify(node);
  if (symbol_kind == SymbolKind::Variable) {
    push_field_variables(node, text, depth, ctx);
    return;
  }
  if (symbol_kind) {
    auto name = java_name(node, text);
    if (name) push_symbol_with_docs(node, std::move(*name), *symbol_kind, depth, ctx);
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, symbol_kind, extract_java_symbols);
}

}  // namespace tessarin::parsing
