#include "structural/matcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tessarin::structural {
namespace {

using parsing::LanguageId;

// "text | $A=x, $B=y" per match.
std::vector<std::string> run(LanguageId language, std::string_view pattern, std::string source) {
  const LanguageSetup setup = *language_setup(language);
  auto compiled = compile_structural_pattern(pattern, setup);
  if (auto* e = std::get_if<std::string>(&compiled)) return {"error: " + *e};
  auto doc = parse_syntax_document(std::move(source), setup.grammar, std::string(setup.sigil));
  std::vector<std::string> out;
  for (const auto& m : find_all_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc))) {
    std::string line(m.text);
    for (std::size_t i = 0; i < m.captures.size(); ++i) {
      line += i == 0 ? " | " : ", ";
      line += fmt::format("${}={}", m.captures[i].name, m.captures[i].text);
    }
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(StructuralMatcher, Semantics) {
  struct Row {
    std::string label;
    LanguageId language;
    std::string pattern;
    std::string source;
    V want;
  };
  const std::vector<Row> rows = {
      {"one node binds one named node", LanguageId::Python, "foo($A)", "foo(bar)\nfoo(1 + 2)\nfoo()\n",
       {"foo(bar) | $A=bar", "foo(1 + 2) | $A=1 + 2"}},
      // Separators count: "f($A, $$$REST)" needs a comma, so "f(1)" is no match.
      {"a run binds its named nodes joined", LanguageId::Python, "foo($$$ARGS)", "foo()\nfoo(a, b,  c)\n",
       {"foo() | $ARGS=", "foo(a, b,  c) | $ARGS=a, b, c"}},
      {"a run in the middle, shortest first", LanguageId::Python, "f($A, $$$MID, $B)", "f(1, 2, 3, 4)\nf(1, 2, 3)\nf(1, 2)\n",
       {"f(1, 2, 3, 4) | $A=1, $B=4, $MID=2, 3", "f(1, 2, 3) | $A=1, $B=3, $MID=2"}},
      {"two runs", LanguageId::Python, "f($$$A, 0, $$$B)", "f(1, 0, 2)\nf(0)\nf(1, 0, 0, 2)\n",
       {"f(1, 0, 2) | $A=1, $B=2", "f(1, 0, 0, 2) | $A=1, $B=0, 2"}},
      {"a repeated name binds equal text", LanguageId::Python, "$X + $X", "a + a\na + b\nf(x) + f(x)\n",
       {"a + a | $X=a", "f(x) + f(x) | $X=f(x)"}},
      {"wildcards bind nothing and compare nothing", LanguageId::Python, "$_ + $_", "a + b\n", {"a + b"}},
      {"a bare run captures nothing", LanguageId::Python, "foo($$$)", "foo(1, 2)\n", {"foo(1, 2)"}},
      {"lower-case after the dollar is literal text", LanguageId::Python, "foo($x)", "foo(x)\nfoo(y)\n", {}},
      {"operators count", LanguageId::Python, "$A + $B", "a + b\na - b\n", {"a + b | $A=a, $B=b"}},
      {"comments are skipped on both sides", LanguageId::Python, "foo(a, # one\n b)", "foo(a,\n  b)\nfoo(a, # two\n b)\n",
       {"foo(a,\n  b)", "foo(a, # two\n b)"}},
      {"nested matches, the outer first", LanguageId::Python, "foo($A)", "foo(foo(z))\n",
       {"foo(foo(z)) | $A=foo(z)", "foo(z) | $A=z"}},
      {"a meta-variable alone matches every named node", LanguageId::Python, "$A", "x\n",
       {"x\n | $A=x\n", "x | $A=x", "x | $A=x"}},
      {"wrappers around a meta-variable do not matter", LanguageId::Rust, "fn $NAME($$$) { $$$ }",
       "fn a() {}\nfn b(x: u8, y: u8) { x; y }\nfn c() -> u8 { 1 }\n",
       {"fn a() {} | $NAME=a", "fn b(x: u8, y: u8) { x; y } | $NAME=b"}},
      {"JavaScript keeps the dollar", LanguageId::JavaScript, "$F($$$)", "a(1); $(2);\n",
       {"a(1) | $F=a", "$(2) | $F=$"}},
      {"C's sigil", LanguageId::C, "memcpy($D, $$$REST)", "void f() { memcpy(a, b, 3); }\n",
       {"memcpy(a, b, 3) | $D=a, $REST=b, 3"}},
  };
  for (const Row& r : rows) EXPECT_EQ(run(r.language, r.pattern, r.source), r.want) << r.label;
}

// Runs over wide sibling lists stay polynomial: a run before a node that
// never matches tries each end once, not every split.
TEST(StructuralMatcher, WideListsWithRunsStayPolynomial) {
  std::string source = "f(";
  for (int i = 0; i < 3000; ++i) source += "1, ";
  source += "1)\n";
  const V got = run(LanguageId::Python, "f($$$A, 2, $$$B, 3, $$$C)", source);
  EXPECT_TRUE(got.empty());
  const V wide = run(LanguageId::Python, "f($$$A, 1)", source);
  ASSERT_EQ(wide.size(), 1u);
}

// Deep source trees are walked without recursion.
TEST(StructuralMatcher, DeepSourceTrees) {
  const std::string deep = "x = " + std::string(20000, '[') + "foo(1)" + std::string(20000, ']') + "\n";
  EXPECT_EQ(run(LanguageId::Python, "foo($A)", deep), (V{"foo(1) | $A=1"}));
}

TEST(StructuralMatcher, StopsWhenAsked) {
  const LanguageSetup setup = *language_setup(LanguageId::Python);
  auto compiled = compile_structural_pattern("foo($A)", setup);
  auto doc = parse_syntax_document("foo(1)\nfoo(2)\nfoo(3)\n", setup.grammar, std::string(setup.sigil));
  int seen = 0;
  find_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc), [&](StructuralMatch&& m) {
    ++seen;
    EXPECT_EQ(m.start_row, 0u);
    return false;
  });
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tessarin::structural
