#include <optional>
#include <string>

#include "parsing/languages/c_common.h"
#include "parsing/grammars.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr std::string_view kDocPrefixes[] = {"///", "/**", "//!", "/*!"};
constexpr DocCommentStyle kCppDocStyle{kCommentKinds, kDocPrefixes, nullptr};

// The kinds cpp_symbol_kind can accept (the kinds here are placeholders).
constexpr NodeKindRow kCandidateNodes[] = {
    {"function_definition", SymbolKind::Function},
    {"type_definition", SymbolKind::Function},
    {"enumerator", SymbolKind::Function},
    {"namespace_definition", SymbolKind::Function},
    {"class_specifier", SymbolKind::Function},
    {"struct_specifier", SymbolKind::Function},
    {"enum_specifier", SymbolKind::Function},
};

// The symbol kind of `node`, or nullopt. Class, struct and enum specifiers
// count only with a body: forward declarations and uses are walked through.
std::optional<SymbolKind> cpp_symbol_kind(TSNode node, std::string_view kind) {
  if (kind == "function_definition") return SymbolKind::Function;
  if (kind == "type_definition") return SymbolKind::Type;
  if (kind == "enumerator") return SymbolKind::Constant;
  if (kind == "namespace_definition") return SymbolKind::Module;
  if (kind == "class_specifier" && c_family::has_child_of_kind(node, "field_declaration_list")) {
    return SymbolKind::Class;
  }
  if (kind == "struct_specifier" && c_family::has_child_of_kind(node, "field_declaration_list")) {
    return SymbolKind::Struct;
  }
  if (kind == "enum_specifier" && c_family::has_child_of_kind(node, "enumerator_list")) {
    return SymbolKind::Enum;
  }
  return std::nullopt;
}

std::optional<std::string> cpp_symbol_name(TSNode node, std::string_view text, SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
      return c_family::function_name(node, text, c_family::Dialect::Cpp);
    case SymbolKind::Type:
      return c_family::typedef_name(node, text);
    case SymbolKind::Constant:
      return child_text_by_kind(node, text, {"identifier"});
    case SymbolKind::Module:
      return child_text_by_kind(node, text, {"identifier", "namespace_identifier"});
    default:
      return child_text_by_kind(node, text, {"type_identifier"});
  }
}

}  // namespace

void extract_cpp_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                         std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  // Every node of the file comes through here: its symbol id turns most
  // away before any kind name is compared.
  static const NodeKindTable candidates(grammar_by_name("cpp"), kCandidateNodes);
  std::optional<SymbolKind> symbol_kind =
      candidates.classify(node) ? cpp_symbol_kind(node, node_kind(node)) : std::nullopt;
  if (symbol_kind) {
    if (auto name = cpp_symbol_name(node, text, *symbol_kind)) {
      ExtractContext ctx{text, sort_order, symbols, kCppDocStyle};
      push_symbol_with_docs(node, std::move(*name), *symbol_kind, depth, ctx);
      // A template's item is the whole template declaration: its header goes
      // with it when it is shown, replaced or deleted, and code inserted
      // before it goes above the header, not between the header and the item.
      TSNode outer{};
      for (TSNode parent = parent_of(node); !ts_node_is_null(parent) && node_kind(parent) == "template_declaration";
           parent = ts_node_parent(parent)) {
        outer = parent;
      }
      if (!ts_node_is_null(outer)) {
        SymbolRecord& rec = symbols.back();
        rec.byte_start = ts_node_start_byte(outer);
        rec.line_start = ts_node_start_point(outer).row;
        rec.item_range = ByteRange{rec.byte_start, rec.byte_end};
        rec.doc_range = find_doc_range(outer, kCppDocStyle, text);
      }
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, symbol_kind, extract_cpp_symbols);
}

}  // namespace tessarin::parsing
