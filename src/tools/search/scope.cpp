/*
 * Turns caller-supplied path prefixes and globs into normalised forms, words two parts of an
 * answer's provenance, and tests for whole-word matches. Both normalisers share one stripping
 * helper, so a prefix and a glob lose the same leading parts. The word test decodes the character
 * on each side of an occurrence. The functions hold no state and can be called in any order.
 */
#include "tools/search/scope.h"

#include <fmt/format.h>

#include <vector>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::search_tools {

namespace {

using live_index::search::PathScope;

// Trimmed, separators made "/", every leading "./" and then every leading
// "/" removed.
std::string strip_leading(std::string_view raw) {
  std::string s(text::trim(raw));
  for (auto& c : s)
    if (c == '\\') c = '/';
  // The dot pass ends before the slash pass starts, so ".\./src" becomes "src" but "/./src" keeps
  // "./src". Since i grows only by matched characters it never passes the end, where compare would
  // throw.
  std::size_t i = 0;
  while (s.compare(i, 2, "./") == 0) i += 2;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

bool is_word_char(std::optional<char32_t> cp) {
  // No character, as at either end of the text, counts as a word boundary.
  if (!cp) return false;
  return *cp == U'_' || render::is_unicode_alphanumeric(*cp);
}

// The scalar value that ends just before byte `end`, if that is a whole one.
std::optional<char32_t> scalar_before(std::string_view s, std::size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over at most three UTF-8 continuation bytes to a possible lead byte. For "é" (C3
  // A9) with end 2, start moves from 1 to 0 and the decoded length 2 lands on end.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t length = 0;
  auto cp = render::scalar_at(s, start, length);
  if (start + length != end) return std::nullopt;
  return cp;
}

}  // namespace

std::string render_search_completeness(std::uint64_t omitted, std::uint64_t suppressed) {
  std::string out = omitted == 0 ? std::string("full for current scope")
                                 : fmt::format("truncated by result cap ({} more omitted)", omitted);
  // Exactly 100 is still printed as a number; 101 is the first count shown as "100+".
  if (suppressed > 100) {
    out += "; 100+ noise-filtered match(es) suppressed";
  } else if (suppressed > 0) {
    out += fmt::format("; {} noise-filtered match(es) suppressed", suppressed);
  }
  return out;
}

std::string render_scope_filters(const ScopeFilters& f) {
  std::vector<std::string> parts;
  switch (f.scope.kind) {
    case PathScope::Kind::Any: parts.emplace_back("repo-wide"); break;
    case PathScope::Kind::Exact: parts.push_back(fmt::format("path `{}`", f.scope.path)); break;
    case PathScope::Kind::Directory: parts.push_back(fmt::format("path prefix `{}`", f.scope.path)); break;
  }
  if (f.language) parts.push_back(fmt::format("language `{}`", parsing::language_name(*f.language)));
  parts.emplace_back(f.include_tests ? "tests included" : "tests filtered");
  parts.emplace_back(f.include_generated ? "generated included" : "generated filtered");
  parts.emplace_back(f.include_vendor ? "vendor included" : "vendor filtered");
  parts.emplace_back(f.include_personal_tooling ? "personal tooling included" : "personal tooling filtered");
  if (f.glob) parts.push_back(fmt::format("glob `{}`", *f.glob));
  if (f.exclude_glob) parts.push_back(fmt::format("exclude `{}`", *f.exclude_glob));
  if (f.ranked) parts.emplace_back("ranked ordering enabled");
  return fmt::format("{}", fmt::join(parts, "; "));
}

PathScope normalize_path_prefix(const std::optional<std::string>& prefix) {
  if (!prefix || text::trim(*prefix).empty()) return PathScope::any();
  std::string rest = strip_leading(*prefix);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // A prefix such as "./" or "/" has nothing left here and widens to the whole repository.
  if (rest.empty()) return PathScope::any();
  return PathScope::directory(std::move(rest));
}

std::optional<std::string> normalize_glob_pattern(const std::optional<std::string>& glob) {
  if (!glob || text::trim(*glob).empty()) return std::nullopt;
  std::string rest = strip_leading(*glob);
  if (rest.find_first_of("*/?[") == std::string::npos) return "**/" + rest;
  return rest;
}

bool contains_whole_word(std::string_view text, std::string_view needle) {
  std::size_t pos = 0;
  // For "cat" in "concat cat", the hit at 3 fails on the "n" before it, the search resumes at 6,
  // and the hit at 7 succeeds.
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    std::size_t end = pos + needle.size();
    std::size_t length = 0;
    std::optional<char32_t> after = end < text.size() ? render::scalar_at(text, end, length) : std::nullopt;
    if (!is_word_char(scalar_before(text, pos)) && !is_word_char(after)) return true;
    // An empty needle matches at every character boundary.
    if (needle.empty()) {
      // Without this step an empty needle would match at the same position forever.
      if (end >= text.size()) break;
      end += render::char_length_at(text, end);
    }
    pos = end;
  }
  return false;
}

}  // namespace tessarin::tools::search_tools
