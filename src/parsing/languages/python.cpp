#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kPythonNodes[] = {
    {"function_definition", SymbolKind::Function},
    {"class_definition", SymbolKind::Class},
};

// Docstrings are not collected, so Python symbols never carry a doc range.
constexpr const DocCommentStyle& kPythonDocs = kNoDocComments;

std::optional<std::string> python_name(TSNode node, std::string_view text) {
  return child_text_by_kind(node, text, {"identifier"});
}

// Each inner definition is recorded with the decorated node's range, so the
// symbol starts at its first decorator. The decorators themselves are not
// walked: nothing inside them is a symbol.
void extract_decorated(TSNode node, std::string_view text, std::uint32_t depth,
                       std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  ExtractContext ctx{text, sort_order, symbols, kPythonDocs};
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    auto kind = classify_node(kPythonNodes, node_kind(child));
    if (!kind) continue;
    auto name = python_name(child, text);
    if (!name) continue;
    push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    walk_child_nodes(child, text, depth, sort_order, symbols, kind, extract_python_symbols);
  }
}

}  // namespace

void extract_python_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                            std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::string_view node_type = node_kind(node);
  if (node_type == "decorated_definition") {
    extract_decorated(node, text, depth, sort_order, symbols);
    return;
  }
  auto kind = classify_node(kPythonNodes, node_type);
  if (kind) {
    if (auto name = python_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kPythonDocs};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_python_symbols);
}

}  // namespace tessarin::parsing
