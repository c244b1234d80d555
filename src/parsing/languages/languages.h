// One symbol extractor per tree-sitter language, each in its own
// languages/<lang>.cpp, and the dispatch from LanguageId to them.
// All follow the SymbolExtractor contract of parsing/extractor.h; HTML also
// takes the byte ranges it has already recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/extractor.h"
#include "parsing/model.h"

namespace tessarin::parsing {

#define TESSARIN_DECLARE_EXTRACTOR(name)                                                   \
  void name(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& sort_order, \
            std::vector<SymbolRecord>& symbols)

TESSARIN_DECLARE_EXTRACTOR(extract_rust_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_python_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_javascript_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_typescript_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_go_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_java_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_c_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_cpp_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_csharp_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_ruby_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_php_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_swift_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_kotlin_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_dart_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_perl_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_elixir_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_css_symbols);
TESSARIN_DECLARE_EXTRACTOR(extract_scss_symbols);

#undef TESSARIN_DECLARE_EXTRACTOR

// (byte_start, byte_end) of every HTML symbol recorded so far in one file.
using SeenRanges = std::set<std::pair<std::uint32_t, std::uint32_t>>;

void extract_html_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                          SeenRanges& seen_ranges);

// The grammar that parses `language`; nullptr for the configuration formats.
const TSLanguage* grammar_for_language(LanguageId language);

// Runs the language's extractor over the whole tree (depth 0, counter 0,
// empty list; a fresh SeenRanges for HTML). Config languages yield nothing.
std::vector<SymbolRecord> extract_symbols(LanguageId language, TSNode root, std::string_view text);

// The language's extractor offered `node` alone, at `depth` with the counter
// at `sort_order`, as a walk of the whole tree offers it. None for HTML and
// the languages without an extractor.
std::optional<std::vector<SymbolRecord>> extract_symbols_at(LanguageId language, TSNode node, std::string_view text,
                                                            std::uint32_t depth, std::uint32_t sort_order);

}  // namespace tessarin::parsing
