/*
 * Records Go functions, methods, types, constants and variables as symbols. Functions and methods
 * are matched through a table and their subtrees are walked on; type, var and const declarations
 * are instead split into their specifications, and the walk stops there. All paths push through
 * one context that holds the symbol list and the running sort order.
 */
#include <optional>
#include <string>

#include "common/text.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr DocCommentStyle kGoDocStyle{kCommentKinds, std::nullopt, nullptr};

constexpr std::string_view kNameKinds[] = {"identifier", "type_identifier", "field_identifier"};

constexpr NodeKindRow kGoNodes[] = {
    {"function_declaration", SymbolKind::Function},
    {"method_declaration", SymbolKind::Method},
};

std::optional<std::string> go_name(TSNode node, std::string_view text) {
  return child_text_by_kind(node, text, kNameKinds);
}

// The method's own name; the receiver and parameters never name it.
std::optional<std::string> go_method_name(TSNode node, std::string_view text) {
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(node, i);
    if (node_kind(child) != "field_identifier") continue;
    // A blank name does not end the search; the next field identifier is tried.
    std::string name = node_text_utf8(child, text);
    std::string_view trimmed = text::trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Looks at direct children only: `type T struct{}` is a Struct, but `type T []struct{}` is a plain
// Type, because its struct sits inside the slice type.
SymbolKind type_spec_kind(TSNode spec) {
  std::uint32_t count = ts_node_child_count(spec);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view kind = node_kind(ts_node_child(spec, i));
    if (kind == "interface_type") return SymbolKind::Interface;
    if (kind == "struct_type") return SymbolKind::Struct;
  }
  return SymbolKind::Type;
}

// One symbol per direct specification child; the declaration itself is not
// recorded and its subtree is not walked.
void push_specs(TSNode decl, std::string_view text, std::uint32_t depth, ExtractContext& ctx) {
  std::string_view decl_kind = node_kind(decl);
  bool is_type = decl_kind == "type_declaration";
  SymbolKind value_kind =
      decl_kind == "const_declaration" ? SymbolKind::Constant : SymbolKind::Variable;
  std::uint32_t count = ts_node_child_count(decl);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode spec = ts_node_child(decl, i);
    std::string_view kind = node_kind(spec);
    bool wanted = is_type ? kind == "type_spec" : (kind == "const_spec" || kind == "var_spec");
    if (!wanted) continue;
    auto name = go_name(spec, text);
    if (!name) continue;
    // The size is compared after the push so that, if nothing was added, `back()` is not mistaken
    // for this specification's symbol.
    const std::size_t before = ctx.symbols.size();
    push_symbol_with_docs(spec, std::move(*name), is_type ? type_spec_kind(spec) : value_kind,
                          depth, ctx);
    // "// Doc.\ntype X int": the comment stands above the declaration whose
    // only declared name sits on its own first line, not beside that name.
    if (ctx.symbols.size() > before && !ctx.symbols.back().doc_range &&
        ts_node_start_point(spec).row == ts_node_start_point(decl).row) {
      // For `type X int` both nodes start on the same row, so the comment is looked up from the
      // declaration. In a group with `type (` on row 4 and `A int` on row 5 the rows differ, and a
      // comment above the group is not given to `A`. A doc range already found beside the
      // specification is kept.
      ctx.symbols.back().doc_range = find_doc_range(decl, kGoDocStyle, text);
    }
  }
}

}  // namespace

void extract_go_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                        std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  ExtractContext ctx{text, sort_order, symbols, kGoDocStyle};
  std::string_view kind = node_kind(node);
  if (kind == "type_declaration" || kind == "var_declaration" || kind == "const_declaration") {
    push_specs(node, text, depth, ctx);
    // Leaves before the walk below, so declarations inside a function literal that initialises a
    // package variable are not recorded.
    return;
  }
  std::optional<SymbolKind> symbol_kind = classify_node(kGoNodes, kind);
  if (symbol_kind) {
    // In `func (s *Stack) Push(v int)` the name must be `Push`, so methods take the route that
    // accepts field identifiers alone.
    auto name = *symbol_kind == SymbolKind::Method ? go_method_name(node, text) : go_name(node, text);
    if (name) push_symbol_with_docs(node, std::move(*name), *symbol_kind, depth, ctx);
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, symbol_kind, extract_go_symbols);
}

}  // namespace tessarin::parsing
