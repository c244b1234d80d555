#include "live_index/relations/import_rules.h"

#include <algorithm>
#include <array>

#include "common/ident.h"
#include "common/text.h"
#include "live_index/relations/module_paths.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

constexpr std::array<std::string_view, 4> kRustPrefixes = {"pub ", "pub(crate) ", "pub(super) ", "pub(self) "};
constexpr std::array<std::string_view, 8> kRustKeywords = {"fn",    "struct", "enum",   "trait",
                                                           "type",  "const",  "static", "mod"};
// The JavaScript and TypeScript export forms; each is followed by the name.
constexpr std::array<std::string_view, 8> kExportPrefixes = {
    "export { ",     "export ",       "export default ",   "export function ",
    "export class ", "export const ", "export interface ", "export type "};

std::size_t identifier_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text::is_ascii_ident_byte(text[end])) ++end;
  return end - at;
}

bool is_identifier(std::string_view s) { return !s.empty() && identifier_run(s, 0) == s.size(); }

// Some occurrence of `pattern` is not followed by an identifier byte.
bool has_word_bounded(std::string_view text, std::string_view pattern) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + pattern.size();
    if (end == text.size() || !text::is_ascii_ident_byte(text[end])) return true;
    from = at + 1;
  }
}

bool js_exports(std::string_view text, std::string_view name) {
  std::string pattern;
  for (std::string_view prefix : kExportPrefixes) {
    pattern.assign(prefix).append(name);
    if (has_word_bounded(text, pattern)) return true;
  }
  return false;
}

// `word` at `at` qualifies a following fn or trait (async, unsafe, a const
// before fn): not itself the item's keyword.
bool is_rust_fn_qualifier(std::string_view t, std::size_t at, std::string_view word) {
  if (word != "async" && word != "unsafe" && word != "const") return false;
  const std::size_t next = at + word.size() + 1;
  const std::string_view after = t.substr(next, identifier_run(t, next));
  return after == "fn" || after == "unsafe" || after == "async" || (word == "unsafe" && after == "trait");
}

bool rust_exports(std::string_view text, std::string_view name) {
  std::string pattern;
  for (std::string_view prefix : kRustPrefixes) {
    for (std::string_view keyword : kRustKeywords) {
      pattern.assign(prefix).append(keyword).append(" ").append(name);
      if (has_word_bounded(text, pattern)) return true;
    }
    for (std::string_view qualifiers : {"async fn ", "unsafe fn ", "const fn ", "async unsafe fn ", "const unsafe fn "}) {
      pattern.assign(prefix).append(qualifiers).append(name);
      if (has_word_bounded(text, pattern)) return true;
    }
  }
  return false;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!text::is_unicode_whitespace(text::next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

bool is_js(LanguageId l) { return l == LanguageId::JavaScript || l == LanguageId::TypeScript; }

}  // namespace

bool stem_segment_matches(std::string_view text, std::string_view stem) {
  if (text == stem) return true;
  const std::string slash = "/" + std::string(stem);
  const std::string colons = "::" + std::string(stem);
  const std::string dot = "." + std::string(stem);
  if (text.ends_with(slash) || text.ends_with(colons) || text.ends_with(dot)) return true;
  if (text.find(slash + "/") != std::string_view::npos || text.find(colons + "::") != std::string_view::npos)
    return true;
  if (!text.starts_with(stem)) return false;
  const std::string_view after = text.substr(stem.size());
  return after.starts_with("::") || after.starts_with("/") || after.starts_with(".");
}

bool import_path_matches(LanguageId language, std::string_view import_text,
                         const std::optional<std::string>& module_path) {
  if (!module_path) return false;
  const std::string_view m = *module_path;
  if (import_text == m) return true;
  if (import_text.starts_with(m) && import_text.substr(m.size()).starts_with(module_separator(language)))
    return true;
  if (language != LanguageId::Rust || !m.starts_with("crate::")) return false;
  const std::string rest = "::" + std::string(m.substr(7));
  return import_text == m.substr(7) || import_text.ends_with(rest) ||
         import_text.find(rest + "::") != std::string_view::npos;
}

std::vector<bool> exported_name_flags(const IndexedFile& file, std::span<const std::string_view> names) {
  if (!is_js(file.language) && file.language != LanguageId::Rust) return std::vector<bool>(names.size(), true);
  std::vector<bool> out(names.size(), false);
  if (names.empty()) return out;
  auto mark = [&](std::string_view ident) {
    const auto it = std::lower_bound(names.begin(), names.end(), ident);
    if (it != names.end() && *it == ident) out[static_cast<std::size_t>(it - names.begin())] = true;
  };
  // Valid text reads as it is; only broken bytes cost a decoded copy.
  std::string decoded;
  std::string_view t(file.content);
  if (!text::is_valid_utf8(t)) {
    decoded = text::decode_utf8_lossy(t);
    t = decoded;
  }
  if (file.language == LanguageId::Rust) {
    // Every occurrence of prefix + keyword + " ", then the identifier after it.
    // The prefixes differ at their fourth byte, so one at most fits; a
    // keyword followed by " " is the whole identifier run there.
    for (std::size_t at = t.find("pub"); at != std::string_view::npos; at = t.find("pub", at + 1)) {
      if (at + 3 >= t.size() || (t[at + 3] != ' ' && t[at + 3] != '(')) continue;
      std::size_t k = std::string_view::npos;
      for (std::string_view prefix : kRustPrefixes) {
        if (t.substr(at).starts_with(prefix)) {
          k = at + prefix.size();
          break;
        }
      }
      if (k == std::string_view::npos) continue;
      std::string_view word = t.substr(k, identifier_run(t, k));
      if (k + word.size() >= t.size() || t[k + word.size()] != ' ') continue;
      // `pub async fn`, `pub(crate) const unsafe fn`: the item is the fn.
      for (int m = 0; m < 3 && is_rust_fn_qualifier(t, k, word); ++m) {
        k += word.size() + 1;
        word = t.substr(k, identifier_run(t, k));
        if (k + word.size() >= t.size() || t[k + word.size()] != ' ') break;
      }
      if (k + word.size() >= t.size() || t[k + word.size()] != ' ') continue;
      if (std::find(kRustKeywords.begin(), kRustKeywords.end(), word) == kRustKeywords.end()) continue;
      const std::size_t id = k + word.size() + 1;
      const std::string_view ident = t.substr(id, identifier_run(t, id));
      if (!ident.empty()) mark(ident);
    }
    return out;
  }
  // An identifier name is exported exactly when the identifier run after
  // some export form equals it; other names take the per-name rule.
  for (std::size_t at = t.find("export "); at != std::string_view::npos; at = t.find("export ", at + 1)) {
    for (std::string_view prefix : kExportPrefixes) {
      if (!t.substr(at).starts_with(prefix)) continue;
      const std::size_t id = at + prefix.size();
      const std::string_view ident = t.substr(id, identifier_run(t, id));
      if (!ident.empty()) mark(ident);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_identifier(names[i]) && js_exports(t, names[i])) out[i] = true;
  }
  return out;
}

NameSet exported_names_of_file(const IndexedFile& file, const NameSet& names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  const std::vector<bool> flags = exported_name_flags(file, sorted);
  NameSet out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (flags[i]) out.insert(sorted[i]);
  }
  return out;
}

bool find_export_of_name(const IndexedFile& file, std::string_view name) {
  if (!is_js(file.language) && file.language != LanguageId::Rust) return true;
  const std::string decoded = text::decode_utf8_lossy(file.content);
  return is_js(file.language) ? js_exports(decoded, name) : rust_exports(decoded, name);
}

namespace {

// What one line (its break not included) declares after `keyword`.
std::optional<std::string> declaration_on_line(std::string_view line, std::string_view keyword) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (const std::size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
  line = text::trim(line);
  if (keyword.empty() || !line.starts_with(keyword)) return std::nullopt;
  std::string_view after = line.substr(keyword.size());
  // "packaged_stuff" declares nothing: the keyword ends at white space.
  const std::string_view rest = trim_start(after);
  if (rest.size() == after.size()) return std::nullopt;
  std::size_t n = 0;
  while (n < rest.size() && (text::is_ascii_ident_byte(rest[n]) || rest[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

// Calls `each` with every line of `text` in order until it gives a value.
template <typename F>
std::optional<std::string> first_of_lines(std::string_view text, F each) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    if (auto got = each(text.substr(from, nl - from))) return got;
    if (last) break;
    from = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_declaration_line(std::string_view text, std::string_view keyword) {
  return first_of_lines(text, [&](std::string_view line) { return declaration_on_line(line, keyword); });
}

std::optional<std::string> declared_namespace_of_file(const IndexedFile& file) {
  std::string_view keyword;
  if (file.language == LanguageId::Java) {
    keyword = "package";
  } else if (file.language == LanguageId::CSharp) {
    keyword = "namespace";
  } else {
    return std::nullopt;
  }
  // The declaration sits near the top: the lines before it are read as
  // they are while they are valid UTF-8, which the lossy text keeps byte
  // for byte (no sequence spans a line break). A broken line before it
  // sends the whole file through the lossy text, as it always went: a copy
  // of every file's content only to read its first lines.
  bool broken = false;
  auto found = first_of_lines(file.content, [&](std::string_view line) -> std::optional<std::string> {
    if (!text::is_valid_utf8(line)) {
      broken = true;
      return std::string();
    }
    return declaration_on_line(line, keyword);
  });
  if (!broken) return found;
  return find_declaration_line(text::decode_utf8_lossy(file.content), keyword);
}

std::optional<std::string> imported_package_of(std::string_view qualified_name) {
  std::string_view rest = qualified_name;
  while (rest.ends_with(".*")) rest.remove_suffix(2);
  const std::size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot > 0) rest = rest.substr(0, dot);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool is_public_use_site(std::string_view content, std::size_t start) {
  if (start > content.size()) return false;
  const std::size_t from = start < 30 ? 0 : start - 30;
  if (from >= content.size()) return false;
  const std::string window = text::decode_utf8_lossy(content.substr(from, start - from));
  std::string_view w(window);
  if (const std::size_t nl = w.rfind('\n'); nl != std::string_view::npos) w = w.substr(nl + 1);
  w = trim_start(w);
  return w.starts_with("pub ") || w.starts_with("pub(") || w == "pub";
}

}  // namespace tessarin::live_index
