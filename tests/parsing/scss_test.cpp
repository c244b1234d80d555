// SCSS symbols: rule sets, '$' variables and custom properties, mixins and
// functions, media and keyframes; uses of other rules hide what is inside.
#include <gtest/gtest.h>

#include <string>

#include "parsing/model.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

TEST(ScssSymbols, TableOfCases) {
  const std::vector<Case> cases = {
      {"'$' variables at the top level and custom properties inside rules",
       "$primary: blue;\n.a { --v: 1; color: $primary; }\n",
       {{"$primary", SymbolKind::Variable, 0, "$primary: blue;", 0, 0},
        {".a", SymbolKind::Other, 0, ".a { --v: 1; color: $primary; }", 1, 1},
        {"--v", SymbolKind::Variable, 1, "--v: 1;", 1, 1}}},
      {"nested rule sets, the parent selector included",
       ".a {\n  .b { }\n  &:hover { $local: 1; }\n}\n",
       {{".a", SymbolKind::Other, 0, ".a {\n  .b { }\n  &:hover { $local: 1; }\n}", 0, 3},
        {".b", SymbolKind::Other, 1, ".b { }", 1, 1},
        {"&:hover", SymbolKind::Other, 1, "&:hover { $local: 1; }", 2, 2},
        {"$local", SymbolKind::Variable, 2, "$local: 1;", 2, 2}}},
      {"mixins and functions are Functions; the rules inside are one level deeper",
       "@mixin center($x) {\n  .c { }\n}\n@function dbl($n) { @return $n * 2; }\n",
       {{"center", SymbolKind::Function, 0, "@mixin center($x) {\n  .c { }\n}", 0, 2},
        {".c", SymbolKind::Other, 1, ".c { }", 1, 1},
        {"dbl", SymbolKind::Function, 0, "@function dbl($n) { @return $n * 2; }", 3, 3}}},
      {"media rules are Modules with their rules one level deeper; keyframes hide their "
       "frames",
       "@media screen { .m { } }\n@keyframes k { from { } to { } }\n",
       {{"@media screen", SymbolKind::Module, 0, "@media screen { .m { } }", 0, 0},
        {".m", SymbolKind::Other, 1, ".m { }", 0, 0},
        {"@keyframes k", SymbolKind::Module, 0, "@keyframes k { from { } to { } }", 1, 1}}},
      {"include, use, forward, extend and other at-rules yield nothing and hide their insides",
       "@use \"sass:math\";\n@forward \"x\";\n.a {\n  @include center { .hidden { } }\n"
       "  @extend .foo;\n}\n@font-face { .z { } $v: 1; }\n",
       {{".a", SymbolKind::Other, 0,
         ".a {\n  @include center { .hidden { } }\n  @extend .foo;\n}", 2, 5}}},
      {"an import is walked through and yields nothing itself", "@import \"a\";\n", {}},
      {"comments give no doc range",
       "// Brand colour.\n$brand: red;\n/* Box. */\n.box { }\n",
       {{"$brand", SymbolKind::Variable, 0, "$brand: red;", 1, 1},
        {".box", SymbolKind::Other, 0, ".box { }", 3, 3}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::Scss, c);
}

// A rule set and its block are two nested walks: the shared guard stops
// after 512 rule sets.
TEST(ScssSymbols, DeepNestingStopsAtTheWalkGuard) {
  // 1500 levels is well past the 512 expected below, so the guard has to stop the walk.
  std::string source;
  for (int i = 0; i < 1500; ++i) source += ".a {";
  // Closing every block keeps the braces balanced, so the depth alone accounts for the shortened
  // list.
  for (int i = 0; i < 1500; ++i) source += "}";
  auto parsed = tessarin::parsing::parse_source(source, LanguageId::Scss);
  // Reaching the guard is no parse failure: the result is still ok and keeps the symbols collected
  // up to that point.
  ASSERT_TRUE(parsed.ok());
  // Two nested walks for each rule set make 1024 walks for 512 symbols. The check is fatal because
  // back() on an empty list would be undefined.
  ASSERT_EQ(parsed->symbols.size(), 512u);
  // Each rule set lies inside the one before it, so depths run from 0 to 511 and the last symbol
  // is the deepest.
  EXPECT_EQ(parsed->symbols.back().depth, 511u);
}

}  // namespace
