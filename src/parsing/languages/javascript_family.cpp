#include "parsing/languages/javascript_family.h"

#include <algorithm>

namespace tessarin::parsing::js_family {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr std::string_view kDocPrefixes[] = {"/**"};
// A decorator beside a member ("@HostListener('x')" above a method) belongs
// to the member below, as its doc comment does.
bool is_decorator(TSNode node, std::string_view) { return node_kind(node) == "decorator"; }
constexpr DocCommentStyle kDocStyle{kCommentKinds, std::span<const std::string_view>(kDocPrefixes), is_decorator};

constexpr std::string_view kFunctionValues[] = {"function_expression", "generator_function",
                                                "arrow_function"};

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

bool has_child_of_kind(const std::vector<TSNode>& children,
                       std::span<const std::string_view> kinds) {
  return std::any_of(children.begin(), children.end(),
                     [&](TSNode c) { return is_one_of(node_kind(c), kinds); });
}

// What stands above a declaration that an export statement or a variable
// declaration wraps belongs to it: the doc comments above the statement and
// the decorators the statement opens with ("@Component() export class X").
// Text inserted before the declaration goes above them, and deleting it takes
// them along instead of leaving them to decorate the next statement.
void attach_wrapper_docs(TSNode wrapper, std::string_view text, SymbolRecord& rec) {
  std::optional<ByteRange> range = find_doc_range(wrapper, kDocStyle, text);
  for (TSNode child : children_of(wrapper)) {
    if (ts_node_start_byte(child) >= rec.byte_start) break;
    const std::string_view kind = node_kind(child);
    if (kind != "decorator" && kind != "comment") continue;
    if (!range) range = ByteRange{ts_node_start_byte(child), ts_node_end_byte(child)};
    range->second = ts_node_end_byte(child);
  }
  if (!range || (rec.doc_range && rec.doc_range->first <= range->first)) return;
  if (rec.doc_range) range->second = rec.doc_range->second;
  rec.doc_range = range;
}

// The export statement around `node`, or a null node.
TSNode export_around(TSNode node) {
  const TSNode parent = parent_of(node);
  return !ts_node_is_null(parent) && node_kind(parent) == "export_statement" ? parent : TSNode{};
}

// Every declarator becomes a symbol of its own, spanning only the declarator.
// Initializers are not descended into.
void extract_declarators(const Dialect& dialect, TSNode node, std::string_view text,
                         std::uint32_t depth, ExtractContext& ctx) {
  auto children = children_of(node);
  constexpr std::string_view kConst[] = {"const"};
  bool is_const = has_child_of_kind(children, kConst);
  // The statement's doc comments stand above its first declarator.
  const TSNode exported = export_around(node);
  const TSNode wrapper = ts_node_is_null(exported) ? node : exported;
  bool first = true;
  for (TSNode child : children) {
    if (node_kind(child) != "variable_declarator") continue;
    auto name = child_text_by_kind(child, text, dialect.name_kinds);
    if (!name) continue;
    SymbolKind kind = SymbolKind::Variable;
    if (has_child_of_kind(children_of(child), kFunctionValues)) {
      kind = SymbolKind::Function;
    } else if (is_const) {
      kind = SymbolKind::Constant;
    }
    const std::size_t count = ctx.symbols.size();
    push_symbol_with_docs(child, std::move(*name), kind, depth, ctx);
    if (first && ctx.symbols.size() > count) attach_wrapper_docs(wrapper, text, ctx.symbols.back());
    first = false;
  }
}

// An anonymous default export is named "default" after the export statement.
void extract_default_export(TSNode node, std::uint32_t depth, ExtractContext& ctx) {
  auto children = children_of(node);
  constexpr std::string_view kDefault[] = {"default"};
  if (!has_child_of_kind(children, kDefault)) return;
  for (TSNode child : children) {
    std::string_view kind = node_kind(child);
    if (kind == "class") {
      push_symbol_with_docs(node, "default", SymbolKind::Class, depth, ctx);
      return;
    }
    if (is_one_of(kind, kFunctionValues)) {
      push_symbol_with_docs(node, "default", SymbolKind::Function, depth, ctx);
      return;
    }
  }
}

}  // namespace

void extract(const Dialect& dialect, TSNode node, std::string_view text, std::uint32_t depth,
             std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  ExtractContext ctx{text, sort_order, symbols, kDocStyle};
  std::string_view node_type = node_kind(node);
  if (node_type == "lexical_declaration" || node_type == "variable_declaration") {
    extract_declarators(dialect, node, text, depth, ctx);
    return;
  }
  if (node_type == "export_statement") {
    extract_default_export(node, depth, ctx);
    // The exported declaration stays at the export statement's depth.
    walk_child_nodes(node, text, depth, sort_order, symbols, std::nullopt, dialect.self);
    return;
  }
  auto kind = classify_node(dialect.nodes, node_type);
  if (kind) {
    if (auto name = child_text_by_kind(node, text, dialect.name_kinds)) {
      const std::size_t count = symbols.size();
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
      if (const TSNode exported = export_around(node); !ts_node_is_null(exported) && symbols.size() > count) {
        attach_wrapper_docs(exported, text, symbols.back());
      }
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, dialect.self);
}

}  // namespace tessarin::parsing::js_family
