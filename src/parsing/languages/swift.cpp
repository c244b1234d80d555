#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment", "multiline_comment"};
constexpr std::string_view kDocPrefixes[] = {"///", "/**"};
const DocCommentStyle kSwiftDocStyle{kCommentKinds, std::span<const std::string_view>(kDocPrefixes)};

constexpr std::string_view kNameKinds[] = {"simple_identifier", "type_identifier", "user_type"};

constexpr NodeKindRow kNodeTable[] = {
    {"protocol_declaration", SymbolKind::Interface},
    {"function_declaration", SymbolKind::Function},
};

bool is_name_kind(std::string_view kind) {
  for (auto k : kNameKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Structs, enums, extensions and classes all parse as class_declaration.
SymbolKind class_declaration_kind(TSNode node) {
  bool has_enum_body = false;
  std::string_view first_type_kind;
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view kind = node_kind(ts_node_child(node, i));
    if (kind == "enum_class_body") has_enum_body = true;
    if (first_type_kind.empty() && (kind == "type_identifier" || kind == "user_type")) {
      first_type_kind = kind;
    }
  }
  if (has_enum_body) return SymbolKind::Enum;
  // Extensions name the extended type with a user_type.
  if (first_type_kind == "user_type") return SymbolKind::Impl;
  return SymbolKind::Class;
}

// The grammar also puts the return type of a function in its `name` field, after
// the real name; an operator function's real name is its operator token. So the
// first `name` child decides, and an operator yields no name rather than its
// return type.
std::optional<std::string> swift_name(TSNode node, std::string_view text) {
  TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(name)) {
    if (!is_name_kind(node_kind(name))) return std::nullopt;
    return node_text_utf8(name, text);
  }
  return child_text_by_kind(node, text, kNameKinds);
}

}  // namespace

void extract_swift_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                           std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::string_view kind_name = node_kind(node);
  std::optional<SymbolKind> kind;
  if (kind_name == "class_declaration") {
    kind = class_declaration_kind(node);
  } else {
    kind = classify_node(kNodeTable, kind_name);
  }
  if (kind) {
    if (auto name = swift_name(node, text)) {
      ExtractContext ctx{text, sort_order, symbols, kSwiftDocStyle};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_swift_symbols);
}

}  // namespace tessarin::parsing
