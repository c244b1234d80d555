/*
 * Turns a parsed SCSS syntax tree into symbol records, one node at a time. The node's kind decides
 * whether it is recorded, whether its children are visited and at what depth. Recursion goes
 * through walk_children, which receives this same function as its callback, while sort_order and
 * symbols are shared by reference across the whole walk.
 */
#include "parsing/languages/css_family.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {

using css_family::push_named;
using css_family::text_before_brace;
using css_family::walk_children;

void extract_scss_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::string_view kind = node_kind(node);
  if (kind == "rule_set") {
    if (auto name = css_family::rule_set_name(node, text)) {
      push_named(node, std::move(*name), SymbolKind::Other, depth, text, sort_order, symbols);
    }
    // Outside the name check, so a rule set without a usable name still has its children visited,
    // one level deeper.
    walk_children(node, text, depth + 1, sort_order, symbols, extract_scss_symbols);
  } else if (kind == "declaration") {
    // '$' variables and custom properties; ordinary declarations are not symbols.
    auto property = child_text_by_kind(node, text, {"property_name", "variable"});
    if (property && (property->starts_with('$') || property->starts_with("--"))) {
      push_named(node, std::move(*property), SymbolKind::Variable, depth, text, sort_order,
                 symbols);
    }
  } else if (kind == "mixin_statement" || kind == "function_statement") {
    if (auto name = css_family::first_identifier_text(node, text)) {
      push_named(node, std::move(*name), SymbolKind::Function, depth, text, sort_order, symbols);
    }
    walk_children(node, text, depth + 1, sort_order, symbols, extract_scss_symbols);
  } else if (kind == "media_statement") {
    push_named(node, text_before_brace(node, text), SymbolKind::Module, depth, text, sort_order,
               symbols);
    walk_children(node, text, depth + 1, sort_order, symbols, extract_scss_symbols);
  } else if (kind == "keyframes_statement") {
    // Unlike a media block, the children are not walked, so the steps inside keyframes add no
    // symbols.
    push_named(node, text_before_brace(node, text), SymbolKind::Module, depth, text, sort_order,
               symbols);
  } else if (kind == "at_rule" || kind == "use_statement" || kind == "forward_statement" ||
             kind == "include_statement" || kind == "extend_statement") {
    // Uses of other rules, not definitions: nothing below them is indexed.
  } else {
    // Depth stays the same here: a rule at depth 0 passes 1 to its block, and a rule nested in
    // that block is recorded at 1, not 2.
    walk_children(node, text, depth, sort_order, symbols, extract_scss_symbols);
  }
}

}  // namespace tessarin::parsing
