/*
 * Walks a style sheet and records rule sets, custom properties and at-rules as symbols. The node's
 * kind picks the branch: some record the node and search its children one level deeper, some
 * record it and stop, and unrecognised nodes pass their children on at the same depth. The shared
 * child walk calls back into this extractor, which makes the recursion.
 */
#include "parsing/languages/css_family.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {

using css_family::push_named;
using css_family::text_before_brace;
using css_family::walk_children;

void extract_css_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                         std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::string_view kind = node_kind(node);
  if (kind == "rule_set") {
    if (auto name = css_family::rule_set_name(node, text)) {
      push_named(node, std::move(*name), SymbolKind::Other, depth, text, sort_order, symbols);
    }
    // Outside the `if`, so the contents of a rule set without a usable name are still searched.
    walk_children(node, text, depth + 1, sort_order, symbols, extract_css_symbols);
  } else if (kind == "declaration") {
    // Only custom properties are symbols; ordinary declarations are not.
    auto property = child_text_by_kind(node, text, {"property_name"});
    // `--gap: 4px` is recorded as `--gap`, while `color: red` yields nothing; the walk ends at
    // both.
    if (property && property->size() >= 2 && property->starts_with("--")) {
      push_named(node, std::move(*property), SymbolKind::Variable, depth, text, sort_order,
                 symbols);
    }
  } else if (kind == "at_rule" || kind == "media_statement") {
    // `@media print { ... }` is named `@media print`.
    push_named(node, text_before_brace(node, text), SymbolKind::Module, depth, text, sort_order,
               symbols);
    walk_children(node, text, depth + 1, sort_order, symbols, extract_css_symbols);
  } else if (kind == "import_statement" || kind == "keyframes_statement") {
    // Keyframe selectors ("from", "to", percentages) are not symbols.
    push_named(node, text_before_brace(node, text), SymbolKind::Module, depth, text, sort_order,
               symbols);
  } else {
    walk_children(node, text, depth, sort_order, symbols, extract_css_symbols);
  }
}

}  // namespace tessarin::parsing
