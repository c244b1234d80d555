/*
 * Supplies style-sheet extractors with names cut from node text, a push that drops empty names,
 * and a guarded walk over a node's children. Names are trimmed before use, and symbols go out with
 * the style that has no doc comments. The walk and the extractor it is given call each other,
 * which is how a whole tree gets visited.
 */
#include "parsing/languages/css_family.h"

#include "common/text.h"

namespace tessarin::parsing::css_family {

std::string text_before_brace(TSNode node, std::string_view text) {
  std::string_view body = node_text(node, text);
  // Without a brace `find` gives npos and the whole text is kept, as for an `@import` statement.
  body = body.substr(0, body.find('{'));
  // Tested after the cut, so malformed bytes inside the block do not cost the node its name.
  if (!text::is_valid_utf8(body)) return {};
  return std::string(text::trim(body));
}

std::optional<std::string> first_identifier_text(TSNode node, std::string_view text) {
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (node_kind(child) != "identifier") continue;
    std::string name = node_text_utf8(child, text);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::optional<std::string> rule_set_name(TSNode node, std::string_view text) {
  auto selectors = child_text_by_kind(node, text, {"selectors"});
  if (!selectors) return std::nullopt;
  std::string name(text::trim(*selectors));
  if (name.empty()) return std::nullopt;
  return name;
}

void push_named(TSNode node, std::string name, SymbolKind kind, std::uint32_t depth,
                std::string_view text, std::uint32_t& sort_order,
                std::vector<SymbolRecord>& symbols) {
  if (name.empty()) return;
  ExtractContext ctx{text, sort_order, symbols, kNoDocComments};
  push_symbol_with_docs(node, std::move(name), kind, depth, ctx);
}

void walk_children(TSNode node, std::string_view text, std::uint32_t depth,
                   std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                   SymbolExtractor extractor) {
  // Must live until the loop ends, because the extractor may come back here for each child's own
  // children.
  WalkGuard guard;
  if (!guard.entered()) return;
  std::vector<TSNode> children;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      children.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The children are copied out first, so no cursor stays allocated while the extractor recurses.
  ts_tree_cursor_delete(&cursor);
  for (TSNode child : children) extractor(child, text, depth, sort_order, symbols);
}

}  // namespace tessarin::parsing::css_family
