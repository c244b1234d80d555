// CSS symbols: rule sets by selector, custom properties, at-rules.
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

// Runs small CSS snippets through one shared checker and compares the symbols found with the
// expected rows. The cases cover what yields a symbol, how it is named and how deep it sits: rule
// sets and at-rules each add a level for what they hold, while ordinary declarations and keyframe
// steps yield no row. Each case stands alone, so their order does not matter.
TEST(CssSymbols, TableOfCases) {
  const std::vector<Case> cases = {
      {"a rule set is named by its selectors; ordinary declarations yield nothing",
       ".btn, .link { color: red; }\n",
       {{".btn, .link", SymbolKind::Other, 0, ".btn, .link { color: red; }", 0, 0}}},
      {"a custom property is a Variable one level below its rule set, covering the "
       "declaration",
       ":root {\n  --main-color: #333;\n  --x: 1;\n}\n",
       {{":root", SymbolKind::Other, 0, ":root {\n  --main-color: #333;\n  --x: 1;\n}", 0, 3},
        {"--main-color", SymbolKind::Variable, 1, "--main-color: #333;", 1, 1},
        {"--x", SymbolKind::Variable, 1, "--x: 1;", 2, 2}}},
      {"a media rule is named by its text before the brace; its rules are one level deeper",
       "@media (max-width: 600px) { .a { } }\n",
       {{"@media (max-width: 600px)", SymbolKind::Module, 0,
         "@media (max-width: 600px) { .a { } }", 0, 0},
        {".a", SymbolKind::Other, 1, ".a { }", 0, 0}}},
      {"an import keeps its whole text; keyframes hide their frames",
       "@import url(a.css);\n@keyframes spin { from { } to { } }\n",
       {{"@import url(a.css);", SymbolKind::Module, 0, "@import url(a.css);", 0, 0},
        {"@keyframes spin", SymbolKind::Module, 0, "@keyframes spin { from { } to { } }", 1, 1}}},
      {"any other at-rule is a Module and its contents are one level deeper",
       "@font-face {\n  font-family: x;\n  --f: 1;\n}\n",
       {{"@font-face", SymbolKind::Module, 0, "@font-face {\n  font-family: x;\n  --f: 1;\n}", 0,
         3},
        {"--f", SymbolKind::Variable, 1, "--f: 1;", 2, 2}}},
      {"nested media and rules count every level",
       "@media print {\n  @media (color) {\n    a:hover { }\n  }\n}\n",
       {{"@media print", SymbolKind::Module, 0,
         "@media print {\n  @media (color) {\n    a:hover { }\n  }\n}", 0, 4},
        {"@media (color)", SymbolKind::Module, 1, "@media (color) {\n    a:hover { }\n  }", 1, 3},
        {"a:hover", SymbolKind::Other, 2, "a:hover { }", 2, 2}}},
      {"comments give no doc range",
       "/* Buttons. */\n.b { }\n",
       {{".b", SymbolKind::Other, 0, ".b { }", 1, 1}}},
  };
  // The language is fixed here for the whole table, so an entry carries only its title, source and
  // rows.
  for (const auto& c : cases) expect_rows(LanguageId::Css, c);
}

}  // namespace
