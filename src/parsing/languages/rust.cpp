#include "parsing/languages/languages.h"

#include "parsing/grammars.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kRustNodes[] = {
    {"function_item", SymbolKind::Function}, {"struct_item", SymbolKind::Struct},
    {"enum_item", SymbolKind::Enum},         {"mod_item", SymbolKind::Module},
    {"const_item", SymbolKind::Constant},    {"static_item", SymbolKind::Variable},
    {"type_item", SymbolKind::Type},         {"trait_item", SymbolKind::Trait},
    {"impl_item", SymbolKind::Impl},
};

constexpr std::string_view kRustNameKinds[] = {"name", "identifier", "type_identifier"};

constexpr std::string_view kRustCommentKinds[] = {"line_comment", "block_comment"};
constexpr std::string_view kRustDocPrefixes[] = {"///", "//!", "/**", "/*!"};
// Outer attributes ("#[test]", "#[derive(...)]") belong to the item below, as
// its doc comments do: the symbol's attached range takes both, so that text
// inserted before the item goes above them and a replacement that brings its
// own attributes takes the old ones' place.
bool is_outer_attribute(TSNode node, std::string_view) { return node_kind(node) == "attribute_item"; }

constexpr DocCommentStyle kRustDocStyle{kRustCommentKinds, kRustDocPrefixes, is_outer_attribute};

bool is_kind(TSNode node, std::string_view kind) {
  return !ts_node_is_null(node) && node_kind(node) == kind;
}

// A function directly in an impl block, or in its declaration list, is a method.
bool is_method(TSNode fn) {
  TSNode parent = parent_of(fn);
  if (is_kind(parent, "impl_item")) return true;
  return is_kind(parent, "declaration_list") && is_kind(parent_of(parent), "impl_item");
}

// "impl Type" or "impl Trait for Type", from the impl's trait and type
// fields: the type may be any type ("()", "&'a str", "[T]", "bool").
std::optional<std::string> impl_name(TSNode impl, std::string_view text) {
  const TSNode type = ts_node_child_by_field_name(impl, "type", 4);
  if (ts_node_is_null(type)) return std::nullopt;
  const TSNode trait = ts_node_child_by_field_name(impl, "trait", 5);
  if (ts_node_is_null(trait)) return "impl " + node_text_utf8(type, text);
  return "impl " + node_text_utf8(trait, text) + " for " + node_text_utf8(type, text);
}

}  // namespace

void extract_rust_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  static const NodeKindTable table(grammar_by_name("rust"), kRustNodes);
  std::optional<SymbolKind> kind = table.classify(node);
  if (kind) {
    std::optional<std::string> name;
    if (*kind == SymbolKind::Impl) {
      name = impl_name(node, text);
    } else {
      name = child_text_by_kind(node, text, kRustNameKinds);
      if (*kind == SymbolKind::Function && is_method(node)) kind = SymbolKind::Method;
    }
    if (name) {
      ExtractContext ctx{text, sort_order, symbols, kRustDocStyle};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_rust_symbols);
}

}  // namespace tessarin::parsing
