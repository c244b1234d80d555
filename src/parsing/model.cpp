/*
 * Holds the lookup tables behind the model's languages, symbol kinds and reference kinds.
 * Extensions are matched by scanning rows, while the name functions use the enum's numeric value
 * as an array index. The order of each name table must therefore follow its enum, and a change to
 * an enum needs the same change here.
 */
#include "parsing/model.h"

#include <array>

namespace tessarin::parsing {
namespace {

struct ExtensionRow {
  std::string_view extension;
  LanguageId language;
};

// The size must equal the number of rows. With too few rows, the rest would be value-initialized
// to an empty extension and code 0, so looking up an empty extension would return Rust.
constexpr std::array<ExtensionRow, 36> kExtensions = {{
    {"rs", LanguageId::Rust},        {"py", LanguageId::Python},
    {"js", LanguageId::JavaScript},  {"jsx", LanguageId::JavaScript},
    {"ts", LanguageId::TypeScript},  {"tsx", LanguageId::TypeScript},
    {"go", LanguageId::Go},          {"java", LanguageId::Java},
    {"c", LanguageId::C},            {"h", LanguageId::C},
    {"cc", LanguageId::Cpp},         {"hh", LanguageId::Cpp},
    {"cpp", LanguageId::Cpp},        {"cxx", LanguageId::Cpp},
    {"hpp", LanguageId::Cpp},        {"hxx", LanguageId::Cpp},
    {"cs", LanguageId::CSharp},      {"rb", LanguageId::Ruby},
    {"php", LanguageId::Php},        {"swift", LanguageId::Swift},
    {"kt", LanguageId::Kotlin},      {"kts", LanguageId::Kotlin},
    {"dart", LanguageId::Dart},      {"pl", LanguageId::Perl},
    {"pm", LanguageId::Perl},        {"ex", LanguageId::Elixir},
    {"exs", LanguageId::Elixir},     {"json", LanguageId::Json},
    {"toml", LanguageId::Toml},      {"yaml", LanguageId::Yaml},
    {"yml", LanguageId::Yaml},       {"md", LanguageId::Markdown},
    {"env", LanguageId::Env},        {"html", LanguageId::Html},
    {"css", LanguageId::Css},        {"scss", LanguageId::Scss},
}};

// Indexed by LanguageId: code 7 gives "C++" here and "Cpp" in kVariantNames. A forgotten entry
// still compiles as long as the count is not exceeded, and leaves an empty name at the end.
constexpr std::array<std::string_view, kLanguageIdCount> kLanguageNames = {
    "Rust", "Python", "JavaScript", "TypeScript", "Go",     "Java", "C",    "C++",
    "C#",   "Ruby",   "PHP",        "Swift",      "Kotlin", "Dart", "Perl", "Elixir",
    "JSON", "TOML",   "YAML",       "Markdown",   "Env",    "HTML", "CSS",  "SCSS",
};

constexpr std::array<std::string_view, kLanguageIdCount> kVariantNames = {
    "Rust", "Python", "JavaScript", "TypeScript", "Go",     "Java", "C",    "Cpp",
    "CSharp", "Ruby", "Php",        "Swift",      "Kotlin", "Dart", "Perl", "Elixir",
    "Json", "Toml",   "Yaml",       "Markdown",   "Env",    "Html", "Css",  "Scss",
};

// Function and Method share "fn", so a word cannot be turned back into one kind; kKindKeyLabels
// keeps all the kinds distinct.
constexpr std::array<std::string_view, kSymbolKindCount> kKindWords = {
    "fn",  "fn",   "class", "struct", "enum",  "interface", "mod",     "const",
    "let", "type", "trait", "impl",   "other", "key",       "section",
};

constexpr std::array<std::string_view, kSymbolKindCount> kKindKeyLabels = {
    "fn",  "method", "class", "struct", "enum",  "interface", "mod",     "const",
    "var", "type",   "trait", "impl",   "other", "key",       "section",
};

constexpr std::array<std::string_view, kReferenceKindCount> kReferenceWords = {
    "call", "import", "type_usage", "macro_use", "implements", "value_use",
};

}  // namespace

// Rows are tried in order, so if an extension were listed twice the earlier row would win.
std::optional<LanguageId> language_from_extension(std::string_view extension) {
  for (const auto& row : kExtensions) {
    if (row.extension == extension) return row.language;
  }
  return std::nullopt;
}

// The bounds check turns an out-of-range code, such as kLanguageIdAbsent (24), into an empty view
// instead of a read past the table. Returned names point at string literals, so callers may keep
// them.
std::string_view language_name(LanguageId language) {
  auto code = static_cast<std::size_t>(language);
  return code < kLanguageNames.size() ? kLanguageNames[code] : std::string_view{};
}

std::string_view language_variant_name(LanguageId language) {
  auto code = static_cast<std::size_t>(language);
  return code < kVariantNames.size() ? kVariantNames[code] : std::string_view{};
}

std::string_view symbol_kind_word(SymbolKind kind) {
  auto code = static_cast<std::size_t>(kind);
  return code < kKindWords.size() ? kKindWords[code] : std::string_view{};
}

std::string_view symbol_kind_key_label(SymbolKind kind) {
  auto code = static_cast<std::size_t>(kind);
  return code < kKindKeyLabels.size() ? kKindKeyLabels[code] : std::string_view{};
}

// Code 6, kReferenceKindAbsent, is one past the last word and gives an empty view.
std::string_view reference_kind_word(ReferenceKind kind) {
  auto code = static_cast<std::size_t>(kind);
  return code < kReferenceWords.size() ? kReferenceWords[code] : std::string_view{};
}

}  // namespace tessarin::parsing
