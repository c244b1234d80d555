/*
 * Turns a language argument into a language id by searching a fixed table of names. Callers have
 * to tell three results apart: a success holding none (no filter), a success holding a language,
 * and an error.
 */
#include "tools/core/language_filter.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace tessarin::tools {

Result<std::optional<parsing::LanguageId>> parse_language_filter(const std::optional<std::string>& text) {
  using L = parsing::LanguageId;
  if (!text) return std::optional<L>{};
  std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::optional<L>{};
  // Names must be lower case here, since only the argument is lowered. The array length has to
  // grow with each added entry.
  static constexpr std::array<std::pair<std::string_view, L>, 25> kNames{{
      {"rust", L::Rust},       {"python", L::Python}, {"javascript", L::JavaScript}, {"typescript", L::TypeScript},
      {"go", L::Go},           {"java", L::Java},     {"c", L::C},                   {"c++", L::Cpp},
      {"c#", L::CSharp},       {"ruby", L::Ruby},     {"php", L::Php},               {"swift", L::Swift},
      {"kotlin", L::Kotlin},   {"dart", L::Dart},     {"perl", L::Perl},             {"elixir", L::Elixir},
      {"json", L::Json},       {"toml", L::Toml},     {"yaml", L::Yaml},             {"markdown", L::Markdown},
      {"md", L::Markdown},     {"env", L::Env},       {"html", L::Html},             {"css", L::Css},
      {"scss", L::Scss},
  }};
  // " C++ " is looked up as "c++" and gives Cpp; "cpp" is not in the table and is refused.
  std::string lowered = text::ascii_lower(trimmed);
  for (const auto& [name, language] : kNames) {
    if (lowered == name) return std::optional<L>(language);
  }
  return Error(std::string(kUnsupportedLanguageText));
}

}  // namespace tessarin::tools
