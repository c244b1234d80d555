/*
 * Narrows a list of changed paths by a text prefix, a language and a code-only switch. Both entry
 * points run the same test on each path and keep the input order; they differ in what comes before
 * it. One parses the language text, cleans the prefix and returns strings moved out of its own
 * argument, while the other takes prefix and language as they are and returns views.
 */
#include "tools/core/change_filters.h"

#include "common/text.h"
#include "tools/core/language_filter.h"

namespace tessarin::tools {
namespace {

// A given language overrules code_only: with Json asked for and code_only set, a Json path is
// kept. An empty prefix lets every path through.
bool keeps(std::string_view path, std::string_view prefix, std::optional<parsing::LanguageId> language,
           bool code_only) {
  if (!path.starts_with(prefix)) return false;
  // A path without a known language compares as none, which never equals a set language, so it is
  // dropped.
  if (language) return changed_path_language(path) == language;
  return !code_only || is_code_language(changed_path_language(path));
}

std::string prepared_prefix(const std::optional<std::string>& path_prefix) {
  if (!path_prefix) return {};
  std::string s(text::trim(*path_prefix));
  // Comes before the stripping, so that ".\src\" turns into "./src/" and ends as "src".
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string_view v = s;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::optional<parsing::LanguageId> changed_path_language(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return parsing::language_from_extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

bool is_code_language(std::optional<parsing::LanguageId> language) {
  return language && !parsing::is_config_language(*language);
}

Result<std::vector<std::string>> filter_changed_paths(std::vector<std::string> paths,
                                                      const std::optional<std::string>& path_prefix,
                                                      const std::optional<std::string>& language, bool code_only) {
  auto parsed = parse_language_filter(language);
  if (!parsed) return parsed.error();
  const std::string prefix = prepared_prefix(path_prefix);
  std::vector<std::string> kept;
  for (std::string& p : paths)
    if (keeps(p, prefix, *parsed, code_only)) kept.push_back(std::move(p));
  return kept;
}

// The views point into the strings of `paths`, which must outlive the result and stay unchanged.
std::vector<std::string_view> filter_diff_paths(const std::vector<std::string>& paths,
                                                const std::optional<std::string>& path_prefix,
                                                std::optional<parsing::LanguageId> language, bool code_only) {
  const std::string_view prefix = path_prefix ? std::string_view(*path_prefix) : std::string_view();
  std::vector<std::string_view> kept;
  for (const std::string& p : paths)
    if (keeps(p, prefix, language, code_only)) kept.emplace_back(p);
  return kept;
}

}  // namespace tessarin::tools
