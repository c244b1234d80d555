/*
 * Finds declared names by matching line prefixes, with no parser behind it. A line loses its
 * leading `pub` or `export` words, is tried against a keyword table, and gives up the identifier
 * that follows the keyword. The whole-text pass trims each line first, as the single-line function
 * expects, and passes over comment and import lines before asking for a name.
 */
#include "tools/render/declaration_names.h"

#include <array>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

// Matching is by prefix only, so each entry ends in a space (`structure` does not match `struct `)
// and the `async` forms need entries of their own.
constexpr std::array<std::string_view, 14> kKeywords{"async fn ", "fn ",        "struct ",    "enum ",
                                                     "trait ",    "type ",      "const ",     "static ",
                                                     "class ",    "interface ", "function ",  "async function ",
                                                     "async def ", "def "};

// Type words that can stand between `const` and the name: `const int Max = 5` has to give `Max`,
// not `int`.
constexpr std::array<std::string_view, 20> kConstTypeWords{"int",   "var",    "any",    "bool",   "char",
                                                           "byte",  "long",   "uint",   "Int32",  "Int64",
                                                           "float", "short",  "string", "String", "double",
                                                           "object", "number", "bigint", "Boolean", "decimal"};

// The run of letters, digits and "_" at the start of `s`.
std::string_view identifier_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 0;
    auto cp = scalar_at(s, i, n);
    if (!cp || (*cp != U'_' && !is_unicode_alphanumeric(*cp))) break;
    i += n;
  }
  return s.substr(0, i);
}

// Relies on text::trim returning a view into `s`: the distance between the two starts is the
// number of leading blank bytes, and trailing blanks stay.
std::string_view trim_start(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return t;
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

}  // namespace

std::optional<std::string> extract_declared_name(std::string_view line) {
  std::string_view rest = line;
  if (rest.size() >= 3) {
    if (starts_with(rest, "pub")) {
      if (rest == "pub") return std::nullopt;
      if (rest.size() > 3 && rest[3] == '(') {
        std::size_t close = rest.find(')', 4);
        rest.remove_prefix(close == std::string_view::npos ? 3 : close + 1);
      } else {
        rest.remove_prefix(3);
      }
      rest = trim_start(rest);
    } else if (rest.size() >= 15 && starts_with(rest, "export default ")) {
      // Tested before the shorter `export `, which would leave `default ` standing in front of the
      // keyword.
      rest.remove_prefix(15);
    } else if (rest.size() >= 7 && starts_with(rest, "export ")) {
      rest.remove_prefix(7);
    }
  }
  for (std::string_view kw : kKeywords) {
    if (!starts_with(rest, kw)) continue;
    std::string_view after = rest.substr(kw.size());
    std::string_view ident = identifier_prefix(after);
    if (ident.empty()) continue;
    if (kw == "const ") {
      for (std::string_view w : kConstTypeWords) {
        if (ident != w) continue;
        std::string_view next = identifier_prefix(trim_start(after.substr(ident.size())));
        // A type word counts as a type only if another identifier follows. `const string = 1` has
        // none, so `string` itself is returned as the name.
        if (!next.empty()) return std::string(next);
        break;
      }
    }
    return std::string(ident);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> fallback_symbol_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    bool skip = false;
    for (std::string_view p : {"//", "#", "/*", "*", "use ", "import ", "from "}) {
      if (starts_with(line, p)) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    if (auto name = extract_declared_name(line)) out.emplace_back(std::move(*name), std::string(line));
  }
  return out;
}

}  // namespace tessarin::tools::render
