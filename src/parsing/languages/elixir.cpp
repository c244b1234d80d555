#include "parsing/languages/elixir.h"

#include <cctype>

#include "common/text.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

constexpr std::string_view kCommentKinds[] = {"comment"};

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return false;
  if (pos == text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Both the call's keyword and its definition table.
constexpr NodeKindRow kKeywordTable[] = {
    {"defmodule", SymbolKind::Module},  {"def", SymbolKind::Function},
    {"defp", SymbolKind::Function},     {"defmacro", SymbolKind::Function},
    {"defmacrop", SymbolKind::Function},
};

// The first identifier child's text, or nullopt.
std::optional<std::string_view> first_identifier(TSNode node, std::string_view text) {
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (node_kind(child) == "identifier") return node_text(child, text);
  }
  return std::nullopt;
}

// A guarded head 'f(x) when x > 0' or 'f when true': the operand left of
// the 'when', which names the definition as an unguarded head does.
TSNode unguarded_head(TSNode node, std::string_view text) {
  while (node_kind(node) == "binary_operator") {
    TSNode op = ts_node_child_by_field_name(node, "operator", 8);
    TSNode left = ts_node_child_by_field_name(node, "left", 4);
    if (ts_node_is_null(op) || ts_node_is_null(left) || node_text(op, text) != "when") break;
    node = left;
  }
  return node;
}

// The defined name from a call's "arguments" child: 'Foo.Bar', 'run', or the
// head of 'start(a, b)', guarded or not.
std::optional<std::string> definition_name(TSNode arguments, std::string_view text,
                                           std::optional<std::string> name) {
  std::uint32_t n = ts_node_child_count(arguments);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = unguarded_head(ts_node_child(arguments, i), text);
    std::string_view kind = node_kind(child);
    if (kind == "alias") {
      return std::string(text::trim(node_text_utf8(child, text)));
    }
    if (kind == "identifier") return node_text_utf8(child, text);
    if (kind == "call") {
      if (auto head = first_identifier(child, text)) {
        return text::is_valid_utf8(*head) ? std::string(*head) : std::string();
      }
      return name;
    }
  }
  return name;
}

}  // namespace

// '@doc', '@moduledoc' and '@typedoc' attributes document the definition
// below; '@spec', '@impl' and '@deprecated' belong to it the same way.
bool is_elixir_doc_attribute(TSNode node, std::string_view text) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  if (end < start || !is_char_boundary(text, start) || !is_char_boundary(text, end)) return false;
  std::string_view rest = text.substr(start, end - start);
  std::string_view trimmed = text::trim(rest);
  if (trimmed.empty()) return false;
  rest = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  for (std::string_view prefix : {"@doc", "@moduledoc", "@typedoc"}) {
    if (rest.starts_with(prefix)) return true;
  }
  for (std::string_view word : {"@spec", "@impl", "@deprecated"}) {
    if (!rest.starts_with(word)) continue;
    const char after = rest.size() > word.size() ? rest[word.size()] : ' ';
    if (std::isalnum(static_cast<unsigned char>(after)) == 0 && after != '_') return true;
  }
  return false;
}

namespace {
const DocCommentStyle kElixirDocStyle{kCommentKinds, std::nullopt, is_elixir_doc_attribute};
}  // namespace

// Only calls whose keyword defines something are symbols; any other call
// leaves its children at the same depth.
void extract_elixir_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                            std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind;
  if (node_kind(node) == "call") {
    std::optional<std::string_view> keyword;
    std::optional<std::string> name;
    std::uint32_t n = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < n; ++i) {
      TSNode child = ts_node_child(node, i);
      std::string_view child_kind = node_kind(child);
      if (child_kind == "identifier" && !keyword) {
        std::string_view word = node_text(child, text);
        if (text::is_valid_utf8(word)) keyword = word;
      } else if (child_kind == "arguments") {
        name = definition_name(child, text, std::move(name));
      }
    }
    if (keyword && name) kind = classify_node(kKeywordTable, *keyword);
    if (kind) {
      ExtractContext ctx{text, sort_order, symbols, kElixirDocStyle};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_elixir_symbols);
}

}  // namespace tessarin::parsing
