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

// The name is the first direct identifier or constant: 'def self.b' gives "b"
// (self is its own node kind), 'class A::B' gives none (a scope resolution).
void extract_ruby_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  const std::optional<SymbolKind> kind = classify_node(kRubyNodes, node_kind(node));
  if (kind) {
    if (std::optional<std::string> name = child_text_by_kind(node, text, {"identifier", "constant"})) {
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
