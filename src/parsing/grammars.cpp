/*
 * Pairs grammar names with the C functions that return their TSLanguage, and hands out that
 * constant table whole or searched by name. The table holds function pointers, so a grammar's
 * function runs only when a caller asks for that language.
 */
#include "parsing/grammars.h"

#include <array>

extern "C" {
// C linkage keeps these names unmangled, so they link against the parsers' C symbols.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_dart();
const TSLanguage* tree_sitter_elixir();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_perl();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_php_only();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_scss();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace tessarin::parsing {
namespace {
// Keep the size equal to the number of rows: a spare slot would be zero-filled, with an empty name
// and a null function pointer that a lookup of "" would call.
constexpr std::array<Grammar, 21> kGrammars = {{
    {"c", tree_sitter_c},
    {"cpp", tree_sitter_cpp},
    {"c_sharp", tree_sitter_c_sharp},
    {"css", tree_sitter_css},
    {"dart", tree_sitter_dart},
    {"elixir", tree_sitter_elixir},
    {"go", tree_sitter_go},
    {"html", tree_sitter_html},
    {"java", tree_sitter_java},
    {"javascript", tree_sitter_javascript},
    {"kotlin", tree_sitter_kotlin},
    {"perl", tree_sitter_perl},
    {"php", tree_sitter_php},
    {"php_only", tree_sitter_php_only},
    {"python", tree_sitter_python},
    {"ruby", tree_sitter_ruby},
    {"rust", tree_sitter_rust},
    {"scss", tree_sitter_scss},
    {"swift", tree_sitter_swift},
    {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},
}};
}  // namespace

std::span<const Grammar> all_grammars() { return kGrammars; }

// Names match exactly, case included: "cpp" is found, "C++" is not.
const TSLanguage* grammar_by_name(std::string_view name) {
  for (const auto& g : kGrammars)
    if (g.name == name) return g.language();
  return nullptr;
}

}  // namespace tessarin::parsing
