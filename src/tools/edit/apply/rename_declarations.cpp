/*
 * Finds the places in a source text where a name is declared a second time or used as a value, by
 * parsing the text with tree-sitter. Both public functions first turn away other languages and
 * texts that don't contain the name, so those are never parsed. What remains goes through one walk
 * over the identifier leaves, and small tests on the parent nodes decide what each leaf is. Hits
 * leave as plain offsets and lines, because the nodes are tied to a tree that is freed when the
 * walk ends.
 */
#include "tools/edit/apply/rename_declarations.h"

#include <tree_sitter/api.h>

#include "tools/edit/apply/string_lines.h"

namespace tessarin::tools::edit {
namespace {

using parsing::LanguageId;

std::string_view type_of(TSNode n) { return ts_node_type(n); }

// A byte range that doesn't fit `content` gives an empty view instead of letting `substr` throw.
std::string_view text_of(TSNode n, std::string_view content) {
  const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  return e <= content.size() && s <= e ? content.substr(s, e - s) : std::string_view{};
}

bool c_family(LanguageId language) { return language == LanguageId::C || language == LanguageId::Cpp; }

// A C declarator's name inside a prototype: the identifier a
// function_declarator declares, outside any function definition.
bool is_prototype_name(TSNode id) {
  const TSNode declarator = ts_node_parent(id);
  if (ts_node_is_null(declarator) || type_of(declarator) != "function_declarator") return false;
  // The number is the length of the field name, which tree-sitter takes separately; the two must
  // change together.
  const TSNode named = ts_node_child_by_field_name(declarator, "declarator", 10);
  if (ts_node_is_null(named) || !ts_node_eq(named, id)) return false;
  // The climb goes to the root because a definition's own header is a function_declarator too:
  // `int f(void) {}` has a function_definition above it, `int f(void);` has none. A prototype
  // written inside a function body is left out by the same test.
  for (TSNode up = ts_node_parent(declarator); !ts_node_is_null(up); up = ts_node_parent(up)) {
    if (type_of(up) == "function_definition") return false;
  }
  return true;
}

// A Python def's name under a decorator that names "overload".
bool is_overload_name(TSNode id, std::string_view content) {
  const TSNode def = ts_node_parent(id);
  if (ts_node_is_null(def) || type_of(def) != "function_definition") return false;
  const TSNode named = ts_node_child_by_field_name(def, "name", 4);
  if (ts_node_is_null(named) || !ts_node_eq(named, id)) return false;
  const TSNode decorated = ts_node_parent(def);
  if (ts_node_is_null(decorated) || type_of(decorated) != "decorated_definition") return false;
  // The definition itself is among the named children, so whatever is not a decorator is skipped.
  const std::uint32_t count = ts_node_named_child_count(decorated);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode d = ts_node_named_child(decorated, i);
    if (type_of(d) != "decorator") continue;
    const std::string_view t = text_of(d, content);
    // The decorator's text includes the '@', so "@typing.overload" matches by its ending while
    // "@my_overload" does not.
    if (t == "@overload" || t.ends_with(".overload")) return true;
  }
  return false;
}

// Whether the identifier `id` is what a declarator other than a function's
// declares: a variable, a parameter or a field of the name.
bool declares_value(TSNode id) {
  const TSNode parent = ts_node_parent(id);
  if (ts_node_is_null(parent)) return false;
  const std::string_view kind = type_of(parent);
  return kind == "init_declarator" || kind == "parameter_declaration" || kind == "declaration" ||
         kind == "pointer_declarator" || kind == "array_declarator" || kind == "field_declaration";
}

// Whether the identifier `id` stands as a value: an argument, an initial
// value, the right side of an assignment, a returned value, or the operand of
// '&', never the function called.
bool is_value_use(TSNode id) {
  const TSNode parent = ts_node_parent(id);
  if (ts_node_is_null(parent)) return false;
  const std::string_view kind = type_of(parent);
  if (kind == "argument_list" || kind == "initializer_list" || kind == "return_statement") return true;
  // The declared name and its initial value are both children of this node; in `cb = f` the
  // "value" field picks out `f`.
  if (kind == "init_declarator") {
    const TSNode value = ts_node_child_by_field_name(parent, "value", 5);
    return !ts_node_is_null(value) && ts_node_eq(value, id);
  }
  // In `h = f` only `f` counts; `h` is the target being written.
  if (kind == "assignment_expression") {
    const TSNode right = ts_node_child_by_field_name(parent, "right", 5);
    return !ts_node_is_null(right) && ts_node_eq(right, id);
  }
  if (kind == "pointer_expression") return true;
  return false;
}

}  // namespace

// Calls `fn` with each identifier leaf of `content` that reads `name`.
template <typename Fn>
void for_each_identifier(std::string_view content, parsing::LanguageId language, std::string_view name, Fn&& fn) {
  const EditTree tree = parse_for_edit(content, language);
  if (!tree) return;
  // An explicit stack keeps deeply nested source from using up the call stack.
  std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::uint32_t count = ts_node_child_count(node);
    // Children are pushed last to first, so they are popped in source order and the sites come out
    // by rising offset.
    for (std::uint32_t i = count; i > 0; --i) stack.push_back(ts_node_child(node, i - 1));
    // Only the node type "identifier" passes; names the grammar gives another type, such as
    // field_identifier or type_identifier, are not reported.
    if (count == 0 && type_of(node) == "identifier" && text_of(node, content) == name) fn(node);
  }
}

DeclarationSite site_of(TSNode node) { return {ts_node_start_byte(node), ts_node_start_point(node).row + 1}; }

ValueUseSites function_value_uses(std::string_view content, parsing::LanguageId language, std::string_view name) {
  ValueUseSites out;
  if (!c_family(language) || content.find(name) == std::string_view::npos) return out;
  for_each_identifier(content, language, name, [&](TSNode node) {
    if (declares_value(node)) out.declared_locally = true;
    if (is_value_use(node)) out.uses.push_back(site_of(node));
  });
  return out;
}

std::vector<DeclarationSite> declaration_sites(std::string_view content, parsing::LanguageId language,
                                               std::string_view name) {
  std::vector<DeclarationSite> out;
  if (!c_family(language) && language != LanguageId::Python) return out;
  if (content.find(name) == std::string_view::npos) return out;
  for_each_identifier(content, language, name, [&](TSNode node) {
    const bool hit = c_family(language) ? is_prototype_name(node) : is_overload_name(node, content);
    if (hit) out.push_back(site_of(node));
  });
  return out;
}

}  // namespace tessarin::tools::edit
