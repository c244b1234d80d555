// Naming rules shared by the C and C++ symbol extractors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

namespace tessarin::parsing::c_family {

enum class Dialect { C, Cpp };

// The name of a "function_definition", searched in its declarator children
// and never inside a parameter list.
std::optional<std::string> function_name(TSNode definition, std::string_view text,
                                         Dialect dialect);

// The last direct "type_identifier" or "identifier" child of a
// "type_definition".
std::optional<std::string> typedef_name(TSNode definition, std::string_view text);

// Whether `node` has a direct child of kind `kind` (a specifier with a body).
bool has_child_of_kind(TSNode node, std::string_view kind);

}  // namespace tessarin::parsing::c_family
