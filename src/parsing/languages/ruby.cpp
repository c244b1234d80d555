#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr NodeKindRow kRubyNodes[] = {
    {"class", SymbolKind::Class},
    {"module", SymbolKind::Module},
    {"method", SymbolKind::Method},
    {"singleton_method", SymbolKind::Function},
};

// Every comment directly above a definition documents it.
constexpr std::string_view kCommentKinds[] = {"comment"};
constexpr DocCommentStyle kRubyDocs{kCommentKinds, std::nullopt};

}  // namespace

namespace {

// The first direct identifier or constant: 'def self.b' gives "b" (self is
// its own node kind). A class or module named by a scope resolution keeps
// it whole, as a C++ 'A::f' does: 'class Admin::Users' gives "Admin::Users".
std::optional<std::string> ruby_name(TSNode node, std::string_view text, SymbolKind kind) {
  if (std::optional<std::string> name = child_text_by_kind(node, text, {"identifier", "constant"})) return name;
  if (kind != SymbolKind::Class && kind != SymbolKind::Module) return std::nullopt;
  const TSNode scoped = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(scoped) || node_kind(scoped) != "scope_resolution") return std::nullopt;
  return node_text_utf8(scoped, text);
}

}  // namespace

void extract_ruby_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  const std::optional<SymbolKind> kind = classify_node(kRubyNodes, node_kind(node));
  if (kind) {
    if (std::optional<std::string> name = ruby_name(node, text, *kind)) {
      ExtractContext ctx{text, sort_order, symbols, kRubyDocs};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
      // The first definition of a class body: the comments above it are
      // children of the class, beside the body that starts at the definition.
      const TSNode parent = parent_of(node);
      if (!symbols.back().doc_range && !ts_node_is_null(parent) && node_kind(parent) == "body_statement" &&
          ts_node_start_byte(parent) == ts_node_start_byte(node)) {
        symbols.back().doc_range = find_doc_range(parent, kRubyDocs, text);
      }
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_ruby_symbols);
}

}  // namespace tessarin::parsing
