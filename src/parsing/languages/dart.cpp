#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kNameKinds[] = {"identifier", "type_identifier"};

// Only what the language marks as documentation ("///", "/** */") and the
// annotations above a declaration ("@override") belong to it.
constexpr std::string_view kDocKinds[] = {"documentation_comment"};
bool is_annotation(TSNode node, std::string_view) {
  const std::string_view kind = node_kind(node);
  return kind == "annotation" || kind == "marker_annotation";
}
constexpr DocCommentStyle kDartDocStyle{kDocKinds, std::nullopt, is_annotation};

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

// A function or method spans its signature and its body, as symbols of the
// other languages do, so that an edit replacing or deleting it takes the
// body along; its doc range holds its doc comments and annotations.
void extract_dart_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind = classify_node(kNodeTable, node_kind(node));
  if (kind) {
    if (auto name = dart_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kDartDocStyle};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
      // A method's signature sits in a "method_signature"; what documents it
      // stands beside that.
      const TSNode parent = parent_of(node);
      if (!ts_node_is_null(parent) && node_kind(parent) == "method_signature" &&
          ts_node_start_byte(parent) == ts_node_start_byte(node) && !symbols.back().doc_range) {
        symbols.back().doc_range = find_doc_range(parent, kDartDocStyle, text);
      }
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
