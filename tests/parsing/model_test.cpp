/*
 * Pins the lookups that turn file extensions into languages and the enum codes of languages,
 * symbol kinds and reference kinds into text. Most tables here are indexed by the numeric code, so
 * they fix the order of the enumerators as well as the words. Reordering or inserting an
 * enumerator therefore fails these tests until the tables follow.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parsing/kind_names.h"
#include "parsing/model.h"

namespace tessarin::parsing {
namespace {

TEST(LanguageFromExtension, TableAndNearMisses) {
  struct Case {
    std::string ext;
    std::optional<LanguageId> lang;
  };
  // Extensions are passed without their dot and matched exactly: ".rs" and "rs " both find
  // nothing. Several extensions may share a language, and "h" counts as C while "hh", "hpp" and
  // "hxx" count as C++.
  const Case cases[] = {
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
      // No case folding, no compound or alternative extensions.
      {"RS", std::nullopt},            {"Py", std::nullopt},
      {"JSON", std::nullopt},          {"", std::nullopt},
      {"rs ", std::nullopt},           {".rs", std::nullopt},
      {"mjs", std::nullopt},           {"cjs", std::nullopt},
      {"htm", std::nullopt},           {"markdown", std::nullopt},
      {"jsonc", std::nullopt},         {"pyi", std::nullopt},
      {"d.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_extension(c.ext), c.lang) << "extension '" << c.ext << "'";
  }
}

TEST(LanguageName, EveryCode) {
  // The position in the array is the language's code, so "C++" at index 7 is the name expected for
  // code 7. The loops index without a bounds check, so a larger kLanguageIdCount needs a new entry
  // in both arrays.
  const char* names[] = {"Rust", "Python", "JavaScript", "TypeScript", "Go",     "Java",
                         "C",    "C++",    "C#",         "Ruby",       "PHP",    "Swift",
                         "Kotlin", "Dart", "Perl",       "Elixir",     "JSON",   "TOML",
                         "YAML", "Markdown", "Env",      "HTML",       "CSS",    "SCSS"};
  for (unsigned code = 0; code < kLanguageIdCount; ++code) {
    EXPECT_EQ(language_name(static_cast<LanguageId>(code)), names[code]) << code;
  }
  // The identifier spelling in the same code order, which differs from the display name where that
  // has symbols or capitals: code 8 is "C#" above and "CSharp" here.
  const char* variants[] = {"Rust",   "Python", "JavaScript", "TypeScript", "Go",   "Java", "C",    "Cpp",
                            "CSharp", "Ruby",   "Php",        "Swift",      "Kotlin", "Dart", "Perl", "Elixir",
                            "Json",   "Toml",   "Yaml",       "Markdown",   "Env",  "Html", "Css",  "Scss"};
  for (unsigned code = 0; code < kLanguageIdCount; ++code) {
    EXPECT_EQ(language_variant_name(static_cast<LanguageId>(code)), variants[code]) << code;
  }
  // The first code past the last language must give an empty text.
  EXPECT_EQ(language_variant_name(static_cast<LanguageId>(kLanguageIdCount)), "");
  for (unsigned code = 0; code < kLanguageIdCount; ++code) {
    // The config languages are one unbroken run of codes, 16 (JSON) to 20 (Env). HTML at 21 and
    // the two stylesheet languages after it lie outside.
    EXPECT_EQ(is_config_language(static_cast<LanguageId>(code)), code >= 16 && code <= 20) << code;
  }
}

TEST(SymbolKindWords, DisplayWordsKeyLabelsAndVariantNames) {
  // A kind has three texts that are not interchangeable. Function and Method share the word "fn"
  // but have different labels, and Variable reads "let" as a word but "var" as a label.
  struct Case {
    SymbolKind kind;
    const char* word;
    const char* label;
    const char* variant;
  };
  const Case cases[] = {
      {SymbolKind::Function, "fn", "fn", "Function"},
      {SymbolKind::Method, "fn", "method", "Method"},
      {SymbolKind::Class, "class", "class", "Class"},
      {SymbolKind::Struct, "struct", "struct", "Struct"},
      {SymbolKind::Enum, "enum", "enum", "Enum"},
      {SymbolKind::Interface, "interface", "interface", "Interface"},
      {SymbolKind::Module, "mod", "mod", "Module"},
      {SymbolKind::Constant, "const", "const", "Constant"},
      {SymbolKind::Variable, "let", "var", "Variable"},
      {SymbolKind::Type, "type", "type", "Type"},
      {SymbolKind::Trait, "trait", "trait", "Trait"},
      {SymbolKind::Impl, "impl", "impl", "Impl"},
      {SymbolKind::Other, "other", "other", "Other"},
      {SymbolKind::Key, "key", "key", "Key"},
      {SymbolKind::Section, "section", "section", "Section"},
  };
  // A new kind fails here until it gets its own row, so none goes unchecked.
  ASSERT_EQ(std::size(cases), kSymbolKindCount);
  for (const auto& c : cases) {
    // The distance from the start of the array is the row number, so the row for Struct, at index
    // 3, requires code 3. This works only because the loop binds c by reference; a copy would have
    // an unrelated address.
    EXPECT_EQ(static_cast<unsigned>(c.kind), static_cast<unsigned>(&c - cases));
    EXPECT_EQ(symbol_kind_word(c.kind), c.word);
    EXPECT_EQ(symbol_kind_key_label(c.kind), c.label);
    EXPECT_EQ(symbol_kind_variant_name(c.kind), c.variant);
  }
  // The code that stands for no kind must give an empty text.
  EXPECT_EQ(symbol_kind_variant_name(static_cast<SymbolKind>(kSymbolKindAbsent)), "");
}

TEST(ReferenceKindWords, EveryCode) {
  // Listed in code order; the array must hold at least kReferenceKindCount words, as the loop
  // reads that many.
  const char* words[] = {"call", "import", "type_usage", "macro_use", "implements", "value_use"};
  for (unsigned code = 0; code < kReferenceKindCount; ++code) {
    EXPECT_EQ(reference_kind_word(static_cast<ReferenceKind>(code)), words[code]);
  }
}

}  // namespace
}  // namespace tessarin::parsing
