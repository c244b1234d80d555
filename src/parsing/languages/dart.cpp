#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kNameKinds[] = {"identifier", "type_identifier"};

constexpr NodeKindRow kNodeTable[] = {
    {"class_definition", SymbolKind::Class},
    {"enum_declaration", SymbolKind::Enum},
    {"method_signature", SymbolKind::Method},
    {"function_signature", SymbolKind::Function},
};

// A typed signature starts with its return type ('int f()'), so the first
// identifier-like child would name the function after the type: the grammar's
// `name` field decides where the node has one.
std::optional<std::string> dart_name(TSNode node, std::string_view text) {
  TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(name)) {
    std::string_view kind = node_kind(name);
    if (kind != "identifier" && kind != "type_identifier") return std::nullopt;
    return node_text_utf8(name, text);
  }
  return child_text_by_kind(node, text, kNameKinds);
}

}  // namespace

// Dart symbols never carry doc ranges.
void extract_dart_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind = classify_node(kNodeTable, node_kind(node));
  if (kind) {
    if (auto name = dart_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kNoDocComments};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_dart_symbols);
}

}  // namespace tessarin::parsing
