/*
 * Maps a LanguageId to its grammar and to its symbol extractor, and starts extraction over a whole
 * tree or at a single node. The two switches are independent, so a language can have a grammar but
 * no extractor of the common signature, as HTML does. Both entry points collect into a list
 * created for the call and return it.
 */
#include "parsing/languages/languages.h"

#include "parsing/grammars.h"

namespace tessarin::parsing {

const TSLanguage* grammar_for_language(LanguageId language) {
  switch (language) {
    case LanguageId::Rust: return grammar_by_name("rust");
    case LanguageId::Python: return grammar_by_name("python");
    case LanguageId::JavaScript: return grammar_by_name("javascript");
    // The plain TypeScript grammar also parses "tsx" files.
    case LanguageId::TypeScript: return grammar_by_name("typescript");
    case LanguageId::Go: return grammar_by_name("go");
    case LanguageId::Java: return grammar_by_name("java");
    case LanguageId::C: return grammar_by_name("c");
    case LanguageId::Cpp: return grammar_by_name("cpp");
    case LanguageId::CSharp: return grammar_by_name("c_sharp");
    case LanguageId::Ruby: return grammar_by_name("ruby");
    // The dialect that accepts text around the PHP tags.
    case LanguageId::Php: return grammar_by_name("php");
    case LanguageId::Swift: return grammar_by_name("swift");
    case LanguageId::Kotlin: return grammar_by_name("kotlin");
    case LanguageId::Dart: return grammar_by_name("dart");
    case LanguageId::Perl: return grammar_by_name("perl");
    case LanguageId::Elixir: return grammar_by_name("elixir");
    case LanguageId::Html: return grammar_by_name("html");
    case LanguageId::Css: return grammar_by_name("css");
    case LanguageId::Scss: return grammar_by_name("scss");
    // These formats are listed one by one and the switch has no default, so a compiler that checks
    // enum switches can report a new language left out here.
    case LanguageId::Json:
    case LanguageId::Toml:
    case LanguageId::Yaml:
    case LanguageId::Markdown:
    case LanguageId::Env:
      return nullptr;
  }
  return nullptr;
}

namespace {

SymbolExtractor extractor_for(LanguageId language) {
  switch (language) {
    case LanguageId::Rust: return extract_rust_symbols;
    case LanguageId::Python: return extract_python_symbols;
    case LanguageId::JavaScript: return extract_javascript_symbols;
    case LanguageId::TypeScript: return extract_typescript_symbols;
    case LanguageId::Go: return extract_go_symbols;
    case LanguageId::Java: return extract_java_symbols;
    case LanguageId::C: return extract_c_symbols;
    case LanguageId::Cpp: return extract_cpp_symbols;
    case LanguageId::CSharp: return extract_csharp_symbols;
    case LanguageId::Ruby: return extract_ruby_symbols;
    case LanguageId::Php: return extract_php_symbols;
    case LanguageId::Swift: return extract_swift_symbols;
    case LanguageId::Kotlin: return extract_kotlin_symbols;
    case LanguageId::Dart: return extract_dart_symbols;
    case LanguageId::Perl: return extract_perl_symbols;
    case LanguageId::Elixir: return extract_elixir_symbols;
    case LanguageId::Css: return extract_css_symbols;
    case LanguageId::Scss: return extract_scss_symbols;
    // HTML ends up here along with the configuration formats, because its extractor takes an extra
    // SeenRanges argument and does not fit SymbolExtractor. A new language without a case also
    // gets nullptr, and extract_symbols then returns an empty list for it.
    default: return nullptr;
  }
}

}  // namespace

std::vector<SymbolRecord> extract_symbols(LanguageId language, TSNode root, std::string_view text) {
  std::vector<SymbolRecord> symbols;
  std::uint32_t sort_order = 0;
  // Tested before the lookup, which has no HTML entry and would leave the list empty.
  if (language == LanguageId::Html) {
    SeenRanges seen_ranges;
    extract_html_symbols(root, text, 0, sort_order, symbols, seen_ranges);
  } else if (SymbolExtractor extractor = extractor_for(language)) {
    extractor(root, text, 0, sort_order, symbols);
  }
  return symbols;
}

// The counter is taken by value: whatever the extractor does to it stays local to this call, and
// the caller's own counter does not move.
std::optional<std::vector<SymbolRecord>> extract_symbols_at(LanguageId language, TSNode node, std::string_view text,
                                                            std::uint32_t depth, std::uint32_t sort_order) {
  if (language == LanguageId::Html) return std::nullopt;
  SymbolExtractor extractor = extractor_for(language);
  // None means there was no extractor to run; one that ran and found nothing gives an empty list
  // instead.
  if (extractor == nullptr) return std::nullopt;
  std::vector<SymbolRecord> symbols;
  extractor(node, text, depth, sort_order, symbols);
  return symbols;
}

}  // namespace tessarin::parsing
