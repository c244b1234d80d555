/*
 * Judges whether one occurrence of a name in a text means the symbol being renamed, and whether a
 * new name may be used at all. A `RenameScope` first fixes the target's name, kind, module path
 * and the byte range of its owning type. `confident` then reads backwards from an occurrence to
 * collect the qualifier before it and hands that to `qualifier_names_target`, while
 * `names_another_item` reads forwards. This works on bytes, not on a parse tree, so a qualifier
 * that can't be resolved gets false instead of a guess. `refuse_new_name` and `site_snippet` need
 * no scope object.
 */
#include "tools/edit/apply/rename_scope.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/module_paths.h"

namespace tessarin::tools::edit {

namespace {

using parsing::LanguageId;
using parsing::SymbolKind;

// Bytes from 0x80 up count as word bytes, so a name with non-ASCII UTF-8 letters is not split in
// the middle.
bool word_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only these kinds own members. A target nested in anything else, such as a function, is treated
// as having no owner.
bool owner_kind(SymbolKind k) {
  switch (k) {
    case SymbolKind::Class:
    case SymbolKind::Struct:
    case SymbolKind::Enum:
    case SymbolKind::Interface:
    case SymbolKind::Trait:
    case SymbolKind::Impl:
      return true;
    default:
      return false;
  }
}

// The innermost symbol around `symbols[target]`, if any.
std::optional<std::size_t> parent_of(const std::vector<parsing::SymbolRecord>& symbols, std::size_t target) {
  // A candidate must be shallower than the target and enclose its bytes, and the deepest candidate
  // wins: for a method at depth 2 inside a class at depth 1 inside a module at depth 0, that is
  // the class.
  const auto& t = symbols[target];
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    if (i == target || s.depth >= t.depth || s.byte_start > t.byte_start || s.byte_end < t.byte_end) continue;
    if (!best || s.depth > symbols[*best].depth) best = i;
  }
  return best;
}

// "impl<T> Trait for Foo<T>" and "impl Foo" name the type Foo.
std::string type_of_owner(std::string_view name) {
  if (const std::size_t f = name.rfind(" for "); f != std::string_view::npos) name = name.substr(f + 5);
  if (name.starts_with("impl")) {
    name.remove_prefix(4);
    if (name.starts_with('<')) {
      // Counts nesting so that `<T: Into<U>>` ends at its second closing bracket, not the first. A
      // list that never closes leaves an empty name.
      int depth = 0;
      std::size_t i = 0;
      for (; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>' && --depth == 0) break;
      }
      name = i < name.size() ? name.substr(i + 1) : std::string_view{};
    }
  }
  while (!name.empty() && (name.front() == ' ' || name.front() == '&')) name.remove_prefix(1);
  // Type arguments go before the path is cut, since they may hold "::" themselves:
  // "a::Foo<b::Bar>" becomes "a::Foo" and then "Foo". In the other order the result would be
  // "Bar>".
  if (const std::size_t g = name.find('<'); g != std::string_view::npos) name = name.substr(0, g);
  if (const std::size_t c = name.rfind("::"); c != std::string_view::npos) name = name.substr(c + 2);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return std::string(name);
}

std::string_view last_segment(std::string_view q, std::string_view sep) {
  const std::size_t at = q.rfind(sep);
  return at == std::string_view::npos ? q : q.substr(at + sep.size());
}

bool receiver_word(std::string_view q) { return q == "self" || q == "cls" || q == "this" || q == "Self"; }

// Languages where a member is only reached through a receiver or its type.
bool member_needs_qualifier(LanguageId language) {
  // In these languages a bare `close()` inside the class body does not reach the method `close`,
  // so `confident` won't count it as the member.
  return language == LanguageId::Python || language == LanguageId::Rust || language == LanguageId::JavaScript ||
         language == LanguageId::TypeScript;
}

// `self::` and `super::` at the head of a Rust path, made absolute from the
// module of the file the path is written in.
std::optional<std::string> absolute_rust_path(std::string_view q, std::string_view path) {
  if (!q.starts_with("self") && !q.starts_with("super")) return std::string(q);
  std::optional<std::string> base = live_index::module_path_of_file(path, LanguageId::Rust);
  if (!base) return std::nullopt;
  std::string module = *base;
  // Takes one leading segment per round. With the base "crate::a::b", the path "super::c" first
  // shortens the module to "crate::a" and then returns "crate::a::c".
  while (!q.empty()) {
    const std::size_t end = q.find("::");
    const std::string_view head = q.substr(0, end);
    // `self` is the module already held, so there is nothing to change.
    if (head == "self") {
    } else if (head == "super") {
      const std::size_t cut = module.rfind("::");
      // There is no parent above a module without "::", so the path can't be resolved and the
      // caller answers false.
      if (cut == std::string::npos) return std::nullopt;
      module.resize(cut);
    } else {
      return module + "::" + std::string(q);
    }
    q = end == std::string_view::npos ? std::string_view{} : q.substr(end + 2);
  }
  // Reached when the path was made only of `self` and `super`, as the qualifier of `super::f` is.
  return module;
}

// The sizes of these tables are written out: one word too many fails to compile, but one too few
// leaves an empty entry at the end, so change the size together with the list.
constexpr std::array<std::string_view, 35> kPythonWords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
// Also holds words Rust reserves without using them yet, such as "abstract" and "become", since
// they can't be names either.
constexpr std::array<std::string_view, 51> kRustWords = {
    "as",       "break", "const",  "continue", "crate",   "else",     "enum",   "extern", "false", "fn",     "for",
    "if",       "impl",  "in",     "let",      "loop",    "match",    "mod",    "move",   "mut",   "pub",    "ref",
    "return",   "self",  "Self",   "static",   "struct",  "super",    "trait",  "true",   "type",  "unsafe", "use",
    "where",    "while", "async",  "await",    "dyn",     "abstract", "become", "box",    "do",    "final",  "macro",
    "override", "priv",  "typeof", "unsized",  "virtual", "yield",    "try"};
constexpr std::array<std::string_view, 25> kGoWords = {
    "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
    "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
    "range", "return", "select", "struct", "switch",   "type",    "var"};
// Serves both JavaScript and TypeScript, and includes words reserved only in strict mode, such as
// "let" and "implements".
constexpr std::array<std::string_view, 46> kScriptWords = {
    "break",     "case",     "catch",   "class",     "const",  "continue",   "debugger", "default",
    "delete",    "do",       "else",    "enum",      "export", "extends",    "false",    "finally",
    "for",       "function", "if",      "import",    "in",     "instanceof", "new",      "null",
    "return",    "super",    "switch",  "this",      "throw",  "true",       "try",      "typeof",
    "var",       "void",     "while",   "with",      "yield",  "let",        "static",   "implements",
    "interface", "package",  "private", "protected", "public", "await"};
constexpr std::array<std::string_view, 50> kJavaWords = {
    "abstract",  "assert",   "boolean",  "break",    "byte",    "case",         "catch",     "char",       "class",
    "const",     "continue", "default",  "do",       "double",  "else",         "enum",      "extends",    "final",
    "finally",   "float",    "for",      "goto",     "if",      "implements",   "import",    "instanceof", "int",
    "interface", "long",     "native",   "new",      "package", "private",      "protected", "public",     "return",
    "short",     "static",   "strictfp", "super",    "switch",  "synchronized", "this",      "throw",      "throws",
    "transient", "try",      "void",     "volatile", "while"};
constexpr std::array<std::string_view, 36> kCWords = {
    "auto",   "break",    "case",     "char",     "const", "continue", "default", "do",     "double",
    "else",   "enum",     "extern",   "float",    "for",   "goto",     "if",      "inline", "int",
    "long",   "register", "restrict", "return",   "short", "signed",   "sizeof",  "static", "struct",
    "switch", "typedef",  "union",    "unsigned", "void",  "volatile", "while",   "true",   "false"};
// Looked up in addition to `kCWords`, and for C++ only: a C file may have a symbol called "class".
constexpr std::array<std::string_view, 8> kCppWords = {"class", "namespace", "template", "typename",
                                                       "new",   "delete",    "this",     "virtual"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Rust's "_" has to be refused here because it passes `identifier_of` as an ordinary word byte.
// Languages without a table get false, which leaves `identifier_of` as the only check on the word.
bool reserved_word(LanguageId language, std::string_view w) {
  switch (language) {
    case LanguageId::Python:
      return listed(kPythonWords, w);
    case LanguageId::Rust:
      return w == "_" || listed(kRustWords, w);
    case LanguageId::Go:
      return listed(kGoWords, w);
    case LanguageId::JavaScript:
    case LanguageId::TypeScript:
      return listed(kScriptWords, w);
    case LanguageId::Java:
      return listed(kJavaWords, w);
    case LanguageId::C:
      return listed(kCWords, w);
    case LanguageId::Cpp:
      return listed(kCWords, w) || listed(kCppWords, w);
    default:
      return false;
  }
}

// Names in these formats are not program identifiers, so `identifier_of` lets them hold characters
// like '-' and '.', as in "build-dir".
bool data_language(LanguageId language) {
  switch (language) {
    case LanguageId::Json:
    case LanguageId::Toml:
    case LanguageId::Yaml:
    case LanguageId::Markdown:
    case LanguageId::Env:
    case LanguageId::Html:
    case LanguageId::Css:
    case LanguageId::Scss:
      return true;
    default:
      return false;
  }
}

bool identifier_of(LanguageId language, std::string_view w) {
  if (w.empty() || !text::is_valid_utf8(w)) return false;
  if (data_language(language)) {
    return std::none_of(w.begin(), w.end(), [](char c) {
      // Without the cast, bytes from 0x80 up would be negative where `char` is signed and would be
      // taken for control characters.
      const auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7f;
    });
  }
  const bool dollar = language == LanguageId::JavaScript || language == LanguageId::TypeScript ||
                      language == LanguageId::Java || language == LanguageId::Kotlin;
  // Ruby and Elixir method names may end in "?" or "!".
  if ((language == LanguageId::Ruby || language == LanguageId::Elixir) && w.size() > 1 &&
      (w.back() == '?' || w.back() == '!')) {
    // Only one mark comes off: "save!" is checked as "save", while "a?!" still fails on its '?'.
    // The size test above keeps a lone "?" from becoming empty before `front()` is called.
    w.remove_suffix(1);
  }
  const auto first = static_cast<unsigned char>(w.front());
  // Digits are word bytes, so they need their own test in first place: "x2" passes and "2x" does
  // not.
  if ((first >= '0' && first <= '9') || !(word_byte(first) || (dollar && first == '$'))) return false;
  return std::all_of(w.begin(), w.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return word_byte(u) || (dollar && u == '$');
  });
}

}  // namespace

// `target_index` must be a valid index into `file.symbols`. The module path is computed from
// `path_`, because the parameter `path` has been moved from by then; this relies on `path_` being
// declared before `module_path_` in the class.
RenameScope::RenameScope(std::string path, const live_index::IndexedFile& file, std::size_t target_index,
                         std::unordered_set<std::string> importers)
    : path_(std::move(path)),
      language_(file.language),
      name_(file.symbols[target_index].name),
      kind_(file.symbols[target_index].kind),
      module_path_(live_index::module_path_of_file(path_, file.language)),
      importers_(std::move(importers)) {
  if (auto parent = parent_of(file.symbols, target_index); parent && owner_kind(file.symbols[*parent].kind)) {
    const auto& p = file.symbols[*parent];
    // An impl block is recorded under its whole header, so the type is cut out of it to compare
    // with qualifiers. The byte range stays that of this one block.
    owner_name_ = p.kind == SymbolKind::Impl ? type_of_owner(p.name) : std::string(p.name);
    owner_start_ = p.byte_start;
    owner_end_ = p.byte_end;
  }
}

// Rust keeps functions and values apart from modules and types, so a function `parse` and a module
// `parse` can exist together. In `parse::run()` the word is the module and must not be renamed
// with the function.
bool RenameScope::names_another_item(std::string_view content, std::uint32_t offset) const {
  if (language_ != LanguageId::Rust) return false;
  // Other kinds stop here, because `Foo::new` does name the type `Foo`.
  if (kind_ != SymbolKind::Function && kind_ != SymbolKind::Method && kind_ != SymbolKind::Constant &&
      kind_ != SymbolKind::Variable) {
    return false;
  }
  // `offset` must be the first byte of an occurrence of the name; that keeps `i` within `content`,
  // where `substr` does not throw.
  std::size_t i = offset + name_.size();
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  if (content.substr(i, 2) != "::") return false;
  i += 2;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  // "f::<T>()" names the function with its type arguments.
  return i < content.size() && (word_byte(static_cast<unsigned char>(content[i])) || content[i] == '{' || content[i] == '*');
}

// Finds the separator before the name first, since it decides the rest: without one the file and
// the owner settle the answer, with one the chain before it has to be resolved.
bool RenameScope::confident(std::string_view path, std::string_view content, std::uint32_t offset) const {
  const bool same_file = path == path_;
  const bool inside_owner = same_file && offset >= owner_start_ && offset < owner_end_;
  std::size_t i = offset;
  auto skip_blanks = [&] {
    while (i > 0 && (content[i - 1] == ' ' || content[i - 1] == '\t')) --i;
  };
  skip_blanks();
  std::string_view sep;
  if (i >= 2 && content.substr(i - 2, 2) == "::") {
    sep = "::";
  } else if (i >= 2 && content.substr(i - 2, 2) == "->") {
    // A member through a pointer of unknown type; elsewhere a return type.
    if (language_ == LanguageId::C || language_ == LanguageId::Cpp) return false;
  } else if (i >= 1 && content[i - 1] == '.' && !(i >= 2 && content[i - 2] == '.')) {
    // A dot that follows another dot belongs to a range or a spread, as in `0..n`, so the name
    // after it is handled as a bare one.
    sep = ".";
  }
  if (sep.empty()) {
    // A bare member name counts only inside the owner's own bytes, and only where the language
    // allows it without a receiver.
    if (owner_name_) return inside_owner && !member_needs_qualifier(language_);
    // A symbol without an owner is visible by its bare name in its own file and in the files that
    // import it.
    return same_file || importers_.contains(std::string(path));
  }
  // The chain of names before the separator: "a.b" of "a.b.close".
  const std::size_t chain_end = i - sep.size();
  // For "a.b.close" the name starts at 4 and the chain ends at 3. The walk reads `b` at 2, steps
  // over the dot at 1, reads `a` at 0 and stops, so the qualifier is bytes 0 to 3, "a.b".
  i = chain_end;
  while (true) {
    skip_blanks();
    const std::size_t word_end = i;
    while (i > 0 && word_byte(static_cast<unsigned char>(content[i - 1]))) --i;
    if (i == word_end) return false;  // a call result, an index or a generic: no name to resolve
    // Only the separator found next to the name carries the chain on. In `a::b.close` the walk
    // stops at `b`, and the ':' before it makes the answer false below.
    if (i >= sep.size() && content.substr(i - sep.size(), sep.size()) == sep) {
      i -= sep.size();
      continue;
    }
    break;
  }
  if (i > 0) {
    const char before = content[i - 1];
    // "x.a.close" where "x" is an expression we cannot name, or "<T as Tr>::f".
    if (before == ')' || before == ']' || before == '>' || before == '.' || before == ':') return false;
  }
  std::string qualifier;
  // Blanks are dropped so that "a .b" compares equal to "a.b".
  for (char c : content.substr(i, chain_end - i)) {
    if (c != ' ' && c != '\t') qualifier += c;
  }
  return qualifier_names_target(qualifier, sep, path, offset);
}

// The order of the cases matters: receivers come first, then targets with an owner, then C and C++
// namespaces, and only what is left is compared as a module path.
bool RenameScope::qualifier_names_target(std::string_view qualifier, std::string_view sep, std::string_view path,
                                         std::uint32_t offset) const {
  const bool same_file = path == path_;
  // Rust's "self::f" is a path, not a receiver.
  const bool rust_path = language_ == LanguageId::Rust && sep == "::" && qualifier != "Self";
  // A receiver stands for the type whose body it is written in, so it names the target only inside
  // the owner's byte range.
  if (!rust_path && receiver_word(qualifier))
    return owner_name_ && same_file && offset >= owner_start_ && offset < owner_end_;
  if (owner_name_) {
    // Only the last segment has to be the owner: "shapes.Circle" fits the owner `Circle`, while a
    // variable `c` holding a circle does not, as its type is unknown here.
    if (last_segment(qualifier, sep) != *owner_name_) return false;
    return same_file || importers_.contains(std::string(path));
  }
  if ((language_ == LanguageId::C || language_ == LanguageId::Cpp) && sep == "::") {
    // Namespaces are not files: a qualified name in a file that sees the
    // target counts, unless it names the standard library's.
    if (qualifier == "std" || qualifier.starts_with("std::")) return false;
    return same_file || importers_.contains(std::string(path));
  }
  // A symbol without an owner is reached through its module, so a chain joined by another
  // separator leads to a member of some value.
  if (sep != live_index::module_separator(language_)) return false;
  std::string absolute(qualifier);
  if (language_ == LanguageId::Rust) {
    auto a = absolute_rust_path(qualifier, path);
    if (!a) return false;
    absolute = std::move(*a);
    // A parent module re-exporting the item ("crate::sync::Semaphore" for
    // one defined in crate::sync::semaphore).
    if (module_path_ && module_path_->starts_with(absolute + "::")) return true;
  }
  absolute.append(sep).append(name_);
  return live_index::qualified_name_matches(language_, absolute, name_, module_path_);
}

// Returns the message of the first check that fails, or nothing when the name may be used.
std::optional<std::string> refuse_new_name(std::string_view path, const live_index::IndexedFile& file,
                                           std::size_t target_index, std::string_view new_name) {
  if (new_name.empty()) return std::string("Error: `new_name` must not be empty.");
  const LanguageId language = file.language;
  if (!identifier_of(language, new_name)) {
    return fmt::format("Error: `new_name` `{}` is not a valid {} identifier.", new_name,
                       parsing::language_variant_name(language));
  }
  if (reserved_word(language, new_name)) {
    return fmt::format("Error: `new_name` `{}` is a reserved word in {}.", new_name,
                       parsing::language_variant_name(language));
  }
  const auto& symbols = file.symbols;
  const auto& target = symbols[target_index];
  const auto scope = parent_of(symbols, target_index);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    // The search for the parent comes last, so it runs only for symbols that already share the
    // name and the depth. Two top-level symbols both have no parent, which compares equal and puts
    // them in the same scope.
    if (i == target_index || s.name != new_name || s.depth != target.depth || parent_of(symbols, i) != scope) continue;
    // An impl block shares its type's name; that is no clash.
    if (s.kind == SymbolKind::Impl || target.kind == SymbolKind::Impl) continue;
    return fmt::format("Error: `new_name` `{}` already names a symbol in the same scope ({}:{}).", new_name, path,
                       s.line_start + 1);
  }
  return std::nullopt;
}

// Cuts out the site with up to 20 bytes on each side, without leaving its line at either end.
std::string site_snippet(std::string_view content, std::uint32_t start, std::uint32_t end) {
  constexpr std::size_t kReach = 20;
  // The search starts one byte before the site, and the test for 0 keeps that subtraction from
  // wrapping around.
  const std::size_t nl = content.rfind('\n', start == 0 ? 0 : start - 1);
  const std::size_t line_start = start == 0 || nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line_end = content.find('\n', end);
  if (line_end == std::string_view::npos) line_end = content.size();
  // In a file with CRLF line ends the '\r' is not part of the shown text.
  if (line_end > line_start && content[line_end - 1] == '\r') --line_end;
  // UTF-8 continuation bytes have the form 10xxxxxx. The left edge moves back and the right edge
  // forward past them, so a character on an edge is kept whole even if the reach grows by a few
  // bytes.
  auto char_start = [&](std::size_t p) { return (static_cast<unsigned char>(content[p]) & 0xC0) != 0x80; };
  // The distance is compared first because `start - kReach` would wrap for a small `start`. With
  // the line at 10, a site at 50 begins its snippet at 30 and a site at 25 begins it at 10.
  std::size_t from = start - line_start <= kReach ? line_start : start - kReach;
  while (from > line_start && !char_start(from)) --from;
  std::size_t to = std::min<std::size_t>(line_end, end + kReach);
  while (to < line_end && !char_start(to)) ++to;
  return std::string(content.substr(from, to - from));
}

}  // namespace tessarin::tools::edit
