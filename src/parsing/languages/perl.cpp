#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kNodeTable[] = {
    {"package_statement", SymbolKind::Module},
    {"subroutine_declaration_statement", SymbolKind::Function},
};

// The name sits in the `name` field: a "package" node (the keyword token has
// the same kind, so a kind match alone would find the keyword) or a bareword.
std::optional<std::string> perl_name(TSNode node, std::string_view text) {
  TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(name) || !ts_node_is_named(name)) return std::nullopt;
  std::string_view kind = node_kind(name);
  if (kind != "package" && kind != "bareword") return std::nullopt;
  return node_text_utf8(name, text);
}

}  // namespace

// Perl symbols never carry doc ranges.
void extract_perl_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind = classify_node(kNodeTable, node_kind(node));
  if (kind) {
    if (auto name = perl_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kNoDocComments};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_perl_symbols);
}

}  // namespace tessarin::parsing
