/*
 * Parses the content with tree-sitter and answers from the byte ranges of the nodes.
 * comment_around climbs from the smallest node at an offset through its parents, while
 * lines_inside_strings goes down from the root, gathers string ranges and tests line starts
 * against them. Both get their tree from parse_for_edit and take a null tree as nothing found.
 */
#include "tools/edit/apply/string_lines.h"

#include <memory>
#include <utility>

#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "parsing/parse.h"
#include "parsing/reparse_scope.h"

namespace tessarin::tools::edit {
namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// Node types whose text is literal data: strings, raw strings, template
// strings, heredocs.
bool is_string_node(TSNode node) {
  // An anonymous token has its own text as its type, so a keyword spelled "string" would otherwise
  // pass as literal data.
  if (!ts_node_is_named(node)) return false;
  const std::string_view type = ts_node_type(node);
  return type.find("string") != std::string_view::npos || type.find("heredoc") != std::string_view::npos;
}

// Collects the [start, end) ranges of string nodes that overlap [from, to).
void collect(TSNode node, std::uint32_t from, std::uint32_t to,
             std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  // An explicit stack keeps deep nesting off the call stack; children are pushed last to first, so
  // ranges come out in source order.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::uint32_t s = ts_node_start_byte(n);
    const std::uint32_t e = ts_node_end_byte(n);
    if (e <= from || s >= to) continue;
    if (is_string_node(n)) {
      out.emplace_back(s, e);
      // The string counts as a whole, so code interpolated in a template string is covered too.
      continue;
    }
    const std::uint32_t count = ts_node_child_count(n);
    for (std::uint32_t i = count; i > 0; --i) stack.push_back(ts_node_child(n, i - 1));
  }
}

}  // namespace

EditTree parse_for_edit(std::string_view content, parsing::LanguageId language) {
  if (parsing::is_config_language(language)) return nullptr;
  const TSLanguage* grammar = parsing::grammar_for_language(language);
  if (grammar == nullptr) return nullptr;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) return nullptr;
  bool stopped = false;
  return EditTree(parsing::parse_reusing(parser.get(), content, parsing::kParseBudget, stopped));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> comment_around(std::string_view content,
                                                                      std::uint32_t offset,
                                                                      parsing::LanguageId language) {
  if (offset == 0 || offset >= content.size()) return std::nullopt;
  const auto tree = parse_for_edit(content, language);
  if (!tree) return std::nullopt;
  TSNode node = ts_node_descendant_for_byte_range(ts_tree_root_node(tree.get()), offset, offset);
  for (; !ts_node_is_null(node); node = ts_node_parent(node)) {
    const std::uint32_t s = ts_node_start_byte(node);
    const std::uint32_t e = ts_node_end_byte(node);
    // Both ends are strict: for a comment at [10, 20), offsets 11 to 19 match, while 10 and 20 go
    // on to the parent.
    if (s >= offset || e <= offset) continue;
    if (std::string_view(ts_node_type(node)).find("comment") != std::string_view::npos) return std::pair{s, e};
  }
  return std::nullopt;
}

std::vector<bool> lines_inside_strings(std::string_view content, std::uint32_t from, std::uint32_t to,
                                       parsing::LanguageId language) {
  std::vector<std::uint32_t> starts{from};
  // A "\n" that is the range's last byte opens no further line: "a\nb\n" gives two flags.
  for (std::size_t nl = content.find('\n', from); nl != std::string_view::npos && nl + 1 < to;
       nl = content.find('\n', nl + 1))
    starts.push_back(static_cast<std::uint32_t>(nl + 1));
  std::vector<bool> inside(starts.size(), false);
  // Flag 0 stays false in any case, so a single line needs no parse.
  if (starts.size() < 2) return inside;
  const auto tree = parse_for_edit(content, language);
  if (!tree) return inside;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strings;
  collect(ts_tree_root_node(tree.get()), from, to, strings);
  for (std::size_t k = 1; k < starts.size(); ++k) {
    for (const auto& [s, e] : strings) {
      // A string opening exactly at the line's first byte does not count, but a line holding just
      // the closing quote does.
      if (s < starts[k] && starts[k] < e) {
        inside[k] = true;
        break;
      }
    }
  }
  return inside;
}

}  // namespace tessarin::tools::edit
