// Under which name other files reach a file (its module path, from the
// relative path and language alone), and whether a qualified reference
// names a definition reached that way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parsing/model.h"

namespace tessarin::live_index {

// "." for Python, "/" for JavaScript and TypeScript, "::" otherwise.
std::string_view module_separator(parsing::LanguageId language);

// Rust, Python, JavaScript and TypeScript have a module path; every other
// language has none.
std::optional<std::string> module_path_of_file(std::string_view path, parsing::LanguageId language);

// `qualified_name` equals module path + separator + `name`, or is a proper
// suffix of it that starts right after a separator. False without a module path.
bool qualified_name_matches(parsing::LanguageId language, std::string_view qualified_name, std::string_view name,
                            const std::optional<std::string>& module_path);

}  // namespace tessarin::live_index
