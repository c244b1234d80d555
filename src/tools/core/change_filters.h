// The path filters of the change tools: a path prefix, a language and the
// code-only switch over a list of repository-relative paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::tools {

// The language of the text after the path's last "." (the whole path when
// it holds none), by exact extension.
std::optional<parsing::LanguageId> changed_path_language(std::string_view path);

// Every language except the configuration and documentation formats.
bool is_code_language(std::optional<parsing::LanguageId> language);

// what_changed's form: the language text is parsed first (its refusal is
// the result); the prefix is trimmed, "\" turned into "/", leading "./" and
// "/" and trailing "/" removed. A plain text prefix, not a folder boundary.
Result<std::vector<std::string>> filter_changed_paths(std::vector<std::string> paths,
                                                      const std::optional<std::string>& path_prefix,
                                                      const std::optional<std::string>& language, bool code_only);

// diff_symbols' form: the prefix exactly as given, the language parsed.
std::vector<std::string_view> filter_diff_paths(const std::vector<std::string>& paths,
                                                const std::optional<std::string>& path_prefix,
                                                std::optional<parsing::LanguageId> language, bool code_only);

}  // namespace tessarin::tools
