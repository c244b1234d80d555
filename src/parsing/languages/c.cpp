#include <optional>
#include <string>

#include "parsing/languages/c_common.h"
#include "parsing/grammars.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr std::string_view kDocPrefixes[] = {"///", "/**", "/*!"};
constexpr DocCommentStyle kCDocStyle{kCommentKinds, kDocPrefixes, nullptr};

// The kinds c_symbol_kind can accept (the kinds here are placeholders).
constexpr NodeKindRow kCandidateNodes[] = {
    {"function_definition", SymbolKind::Function},
    {"type_definition", SymbolKind::Function},
    {"enumerator", SymbolKind::Function},
    {"struct_specifier", SymbolKind::Function},
    {"enum_specifier", SymbolKind::Function},
};

// The symbol kind of `node`, or nullopt. Struct and enum specifiers count
// only with a body: forward declarations and uses are walked through.
std::optional<SymbolKind> c_symbol_kind(TSNode node, std::string_view kind) {
  if (kind == "function_definition") return SymbolKind::Function;
  if (kind == "type_definition") return SymbolKind::Type;
  if (kind == "enumerator") return SymbolKind::Constant;
  if (kind == "struct_specifier" && c_family::has_child_of_kind(node, "field_declaration_list")) {
    return SymbolKind::Struct;
  }
  if (kind == "enum_specifier" && c_family::has_child_of_kind(node, "enumerator_list")) {
    return SymbolKind::Enum;
  }
  return std::nullopt;
}

std::optional<std::string> c_symbol_name(TSNode node, std::string_view text, SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
      return c_family::function_name(node, text, c_family::Dialect::C);
    case SymbolKind::Type:
      return c_family::typedef_name(node, text);
    case SymbolKind::Constant:
      return child_text_by_kind(node, text, {"identifier"});
    default:
      return child_text_by_kind(node, text, {"type_identifier"});
  }
}

}  // namespace

void extract_c_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                       std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  // Every node of the file comes through here: its symbol id turns most
  // away before any kind name is compared.
  static const NodeKindTable candidates(grammar_by_name("c"), kCandidateNodes);
  std::optional<SymbolKind> symbol_kind =
      candidates.classify(node) ? c_symbol_kind(node, node_kind(node)) : std::nullopt;
  if (symbol_kind) {
    if (auto name = c_symbol_name(node, text, *symbol_kind)) {
      ExtractContext ctx{text, sort_order, symbols, kCDocStyle};
      push_symbol_with_docs(node, std::move(*name), *symbol_kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, symbol_kind, extract_c_symbols);
}

}  // namespace tessarin::parsing
