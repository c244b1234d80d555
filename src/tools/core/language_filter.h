// The `language` argument of the search, exploration and change tools: one
// lower-case spelling per language, and a fixed refusal that the tools
// return as their whole answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::tools {

inline constexpr std::string_view kUnsupportedLanguageText =
    "Unsupported language filter. Use one of: Rust, Python, JavaScript, TypeScript, Go, Java, C, C++, C#, Ruby, PHP, "
    "Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, Markdown, Env, HTML, CSS, SCSS.";

// Absent or blank: no filter. Otherwise the trimmed text, ASCII-lower-cased,
// must be a language's name ("md" for Markdown too); any other text fails
// with kUnsupportedLanguageText.
Result<std::optional<parsing::LanguageId>> parse_language_filter(const std::optional<std::string>& text);

}  // namespace tessarin::tools
