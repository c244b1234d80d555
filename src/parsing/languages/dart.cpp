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

// The grammar puts a function's body beside its signature, not in it: the
// "function_body" after the signature, or after the "method_signature" that
// wraps it. None for a signature without a body (abstract, external).
TSNode body_after(TSNode signature) {
  TSNode next = next_named_sibling_of(signature);
  if (ts_node_is_null(next)) {
    const TSNode parent = parent_of(signature);
    if (!ts_node_is_null(parent) && node_kind(parent) == "method_signature") next = next_named_sibling_of(parent);
  }
  if (ts_node_is_null(next) || node_kind(next) != "function_body") return TSNode{};
  return next;
}

}  // namespace

// Dart symbols never carry doc ranges. A function or method spans its
// signature and its body, as symbols of the other languages do, so that an
// edit replacing or deleting it takes the body along.
void extract_dart_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind = classify_node(kNodeTable, node_kind(node));
  if (kind) {
    if (auto name = dart_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kNoDocComments};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
      if (*kind == SymbolKind::Function || *kind == SymbolKind::Method) {
        if (const TSNode body = body_after(node); !ts_node_is_null(body)) {
          SymbolRecord& rec = symbols.back();
          rec.byte_end = ts_node_end_byte(body);
          rec.line_end = ts_node_end_point(body).row;
          rec.item_range = ByteRange{rec.byte_start, rec.byte_end};
        }
      }
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_dart_symbols);
}

}  // namespace tessarin::parsing
