/*
 * Finds the bytes to delete for one field out of a Java declaration that names several. Cheap
 * checks on language, kind and text come first, because the rest parses the whole content. The
 * syntax node that spans exactly the symbol's range is then located, its declarators are collected
 * in source order, and the first one bearing the symbol's name decides the cut.
 */
#include "tools/edit/apply/declarators.h"

#include <vector>

#include <tree_sitter/api.h>

#include "tools/edit/apply/string_lines.h"

namespace tessarin::tools::edit {

std::optional<std::pair<std::uint32_t, std::uint32_t>> own_declarator_cut(std::string_view content,
                                                                          const parsing::SymbolRecord& symbol,
                                                                          parsing::LanguageId language) {
  // Only a field's declarators are Variables in Java; any other symbol
  // (nearly every method holds a comma) would parse the file for nothing.
  if (language != parsing::LanguageId::Java || symbol.kind != parsing::SymbolKind::Variable ||
      symbol.byte_end > content.size()) {
    return std::nullopt;
  }
  // Only a declaration with a comma can name more than one variable.
  if (content.substr(symbol.byte_start, symbol.byte_end - symbol.byte_start).find(',') == std::string_view::npos) {
    return std::nullopt;
  }
  const auto tree = parse_for_edit(content, language);
  if (!tree) return std::nullopt;
  TSNode node = ts_node_descendant_for_byte_range(ts_tree_root_node(tree.get()), symbol.byte_start, symbol.byte_end);
  for (; !ts_node_is_null(node); node = ts_node_parent(node)) {
    if (ts_node_start_byte(node) == symbol.byte_start && ts_node_end_byte(node) == symbol.byte_end &&
        std::string_view(ts_node_type(node)) == "field_declaration") {
      break;
    }
    // Ancestors only get wider, so once a node reaches outside the symbol's range no parent can
    // match it.
    if (ts_node_start_byte(node) < symbol.byte_start || ts_node_end_byte(node) > symbol.byte_end) {
      return std::nullopt;
    }
  }
  if (ts_node_is_null(node)) return std::nullopt;
  std::vector<TSNode> declarators;
  const std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    if (std::string_view(ts_node_type(child)) == "variable_declarator") declarators.push_back(child);
  }
  if (declarators.size() < 2) return std::nullopt;
  for (std::size_t k = 0; k < declarators.size(); ++k) {
    const TSNode name = ts_node_child_by_field_name(declarators[k], "name", 4);
    if (ts_node_is_null(name)) continue;
    const std::uint32_t s = ts_node_start_byte(name);
    if (content.substr(s, ts_node_end_byte(name) - s) != symbol.name) continue;
    // In "int a = 1, b = 2;" starting at byte 0, a starts at 4 and b at 11: cutting [4, 11) leaves
    // "int b = 2;".
    if (k == 0) return std::pair{ts_node_start_byte(declarators[0]), ts_node_start_byte(declarators[1])};
    // In the same text b gives [9, 16), from the end of "a = 1" to the end of "b = 2", which
    // leaves "int a = 1;".
    return std::pair{ts_node_end_byte(declarators[k - 1]), ts_node_end_byte(declarators[k])};
  }
  return std::nullopt;
}

}  // namespace tessarin::tools::edit
