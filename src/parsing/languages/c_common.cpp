#include "parsing/languages/c_common.h"

#include <algorithm>
#include <vector>

#include "parsing/extractor.h"

namespace tessarin::parsing::c_family {
namespace {

// The first name in a declarator, in source order. An explicit stack: a
// declarator can nest as deep as the input likes (pointer chains).
std::optional<std::string> declarator_name(TSNode root, std::string_view text, Dialect dialect) {
  std::vector<TSNode> pending{root};
  while (!pending.empty()) {
    TSNode node = pending.back();
    pending.pop_back();
    std::string_view kind = node_kind(node);
    if (kind == "identifier" || kind == "qualified_identifier") return node_text_utf8(node, text);
    if (kind == "parameter_list") continue;
    if (dialect == Dialect::Cpp) {
      if (kind == "destructor_name") {
        auto class_name = child_text_by_kind(node, text, {"identifier", "type_identifier"});
        if (class_name) return "~" + *class_name;
        continue;
      }
      // Member functions defined in their class and operator overloads are
      // named by these; without them the search would run on past the
      // parameters into a trailing return type.
      if (kind == "field_identifier" || kind == "operator_name") return node_text_utf8(node, text);
    }
    for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) {
      pending.push_back(ts_node_child(node, i - 1));
    }
  }
  return std::nullopt;
}

bool is_function_declarator_child(std::string_view kind, Dialect dialect) {
  if (kind == "pointer_declarator" || kind == "function_declarator") return true;
  return dialect == Dialect::Cpp && kind == "reference_declarator";
}

}  // namespace

std::optional<std::string> function_name(TSNode definition, std::string_view text,
                                         Dialect dialect) {
  std::uint32_t count = ts_node_child_count(definition);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(definition, i);
    if (!is_function_declarator_child(node_kind(child), dialect)) continue;
    if (auto name = declarator_name(child, text, dialect)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> typedef_name(TSNode definition, std::string_view text) {
  // The name is the first declarator's identifier: through `*`, `(...)` and
  // `[...]` declarators, never the aliased type (`typedef sds (*cb)(...)`
  // names `cb`) nor a parameter.
  TSNode declarator = ts_node_child_by_field_name(definition, "declarator", 10);
  if (ts_node_is_null(declarator)) return std::nullopt;
  std::vector<TSNode> pending{declarator};
  while (!pending.empty()) {
    TSNode node = pending.back();
    pending.pop_back();
    std::string_view kind = node_kind(node);
    if (kind == "type_identifier" || kind == "identifier" || kind == "primitive_type") {
      return node_text_utf8(node, text);
    }
    if (kind == "parameter_list" || kind == "attribute_specifier" || kind == "type_qualifier") continue;
    for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) {
      pending.push_back(ts_node_child(node, i - 1));
    }
  }
  return std::nullopt;
}

bool has_child_of_kind(TSNode node, std::string_view kind) {
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (node_kind(ts_node_child(node, i)) == kind) return true;
  }
  return false;
}

}  // namespace tessarin::parsing::c_family
