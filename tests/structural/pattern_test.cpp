/*
 * Checks how a pattern string becomes a compiled Pattern: its dollars are rewritten to the
 * language's sigil, the result is parsed with that language's grammar, and the parse is reduced to
 * the node to search for. The tests go through these stages in turn, from the plain text rewrite
 * and the sigil table to the exact error texts, the nesting limit and the goal node. The last two
 * also run the matcher, to show that what compiles really finds its source.
 */
#include "structural/pattern.h"

#include <gtest/gtest.h>

#include "structural/matcher.h"

namespace tessarin::structural {
namespace {

using parsing::LanguageId;

// The two sigils are two and four bytes long, so replacing a one-byte dollar with either shifts
// all the text after it.
constexpr std::string_view kMicro = "\xC2\xB5";
constexpr std::string_view kLinearB = "\xF0\x90\x80\x80";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Without that, replacing "µ" by an equal string
  // would find its own output forever. The from string must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(StructuralPattern, MetaVariableRewrite) {
  struct Row {
    std::string_view pattern;
    std::string_view want;  // "µ" stands for the sigil
  };
  // The rows show the rule: a stretch of dollars is rewritten when an upper-case letter or an
  // underscore follows, or when it is three long even without a name, as in "f($$$)". So "$$x"
  // stays as it is while "$$$x" changes.
  const Row rows[] = {
      {"$A", "µA"},
      {"foo($$$ARGS)", "foo(µµµARGS)"},
      {"$_", "µ_"},
      {"$x", "$x"},
      {"$1", "$1"},
      {"f($$$)", "f(µµµ)"},
      {"a $$$", "a µµµ"},  // three pending at the end
      {"a $$", "a $$"},
      {"a $", "a $"},
      {"$$A", "µµA"},
      {"$$x", "$$x"},
      {"$$$x", "µµµx"},
      {"é$Aé", "éµAé"},
      {"$$$$A", "µµµµA"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rewrite_meta_variables(r.pattern, kMicro), replace_all(std::string(r.want), "µ", kMicro)) << r.pattern;
    EXPECT_EQ(rewrite_meta_variables(r.pattern, kLinearB), replace_all(std::string(r.want), "µ", kLinearB))
        << r.pattern;
    // With the dollar itself as sigil, the rewrite must return the pattern unchanged.
    EXPECT_EQ(rewrite_meta_variables(r.pattern, "$"), r.pattern);
  }
}

TEST(StructuralPattern, SigilsByLanguage) {
  struct Row {
    LanguageId language;
    // No value means the language has no setup, so structural patterns are not available for it.
    std::optional<std::string_view> sigil;
  };
  const Row rows[] = {
      {LanguageId::Rust, kMicro},      {LanguageId::Python, kMicro},       {LanguageId::Go, kMicro},
      {LanguageId::CSharp, kMicro},    {LanguageId::Ruby, kMicro},         {LanguageId::Php, kMicro},
      {LanguageId::Swift, kMicro},     {LanguageId::Kotlin, kMicro},       {LanguageId::Elixir, kMicro},
      {LanguageId::C, kLinearB},       {LanguageId::Cpp, kLinearB},        {LanguageId::Css, "_"},
      {LanguageId::Scss, "_"},         {LanguageId::JavaScript, "$"},      {LanguageId::TypeScript, "$"},
      {LanguageId::Java, "$"},         {LanguageId::Dart, "$"},            {LanguageId::Perl, "$"},
      {LanguageId::Html, "$"},         {LanguageId::Json, std::nullopt},   {LanguageId::Toml, std::nullopt},
      {LanguageId::Yaml, std::nullopt}, {LanguageId::Markdown, std::nullopt}, {LanguageId::Env, std::nullopt},
  };
  for (const Row& r : rows) {
    const auto setup = language_setup(r.language);
    // Has to stay an ASSERT ahead of the next line: once both sides agree, a present setup
    // guarantees that r.sigil may be dereferenced.
    ASSERT_EQ(setup.has_value(), r.sigil.has_value()) << parsing::language_name(r.language);
    if (setup) EXPECT_EQ(setup->sigil, *r.sigil) << parsing::language_name(r.language);
  }
}

// Turns either outcome into text, so a pattern that compiles where an error is expected shows up
// as "<compiled>" in the failure message.
std::string error_of(const std::variant<Pattern, std::string>& compiled) {
  if (auto* e = std::get_if<std::string>(&compiled)) return *e;
  return "<compiled>";
}

TEST(StructuralPattern, ErrorTexts) {
  EXPECT_EQ(error_of(compile_structural_pattern("   \n", LanguageId::Rust)),
            "No AST root is detected. Please check the pattern source `   \n`.");
  EXPECT_EQ(error_of(compile_structural_pattern("foo(); bar();", LanguageId::Rust)),
            "Multiple AST nodes are detected. Please check the pattern source `foo(); bar();`.");
  // The rewritten pattern is the one quoted.
  EXPECT_EQ(error_of(compile_structural_pattern("$A(); $B();", LanguageId::Rust)),
            "Multiple AST nodes are detected. Please check the pattern source `µA(); µB();`.");
  EXPECT_EQ(error_of(compile_structural_pattern("x", LanguageSetup{nullptr, "$"})),
            "Fails to parse the pattern query: `incompatible `Language` is assigned to a `Parser`.`");
  const LanguageSetup python = *language_setup(LanguageId::Python);
  std::string big;
  // Builds about 3.2 million bytes of valid Python. The size matters because tree-sitter looks at
  // its time limit only now and then while parsing, so a tiny pattern could finish even with a
  // limit of zero.
  for (int i = 0; i < 200000; ++i) big += "foo(bar, baz) + ";
  big += "1";
  EXPECT_EQ(error_of(compile_structural_pattern(big, python, std::chrono::nanoseconds(0))),
            "Fails to parse the pattern query: `general error when tree-sitter fails to parse.`");
  // Versions 12 and 16 lie just outside the accepted range and 13 and 15 are its ends, so a shift
  // of either bound fails here.
  EXPECT_EQ(check_grammar_abi(12), std::string(kIncompatibleGrammar));
  EXPECT_EQ(check_grammar_abi(16), std::string(kIncompatibleGrammar));
  EXPECT_EQ(check_grammar_abi(13), std::nullopt);
  EXPECT_EQ(check_grammar_abi(15), std::nullopt);
  EXPECT_EQ(check_grammar_abi(ts_language_abi_version(python.grammar)), std::nullopt);
}

// A caller's pattern nested thousands deep would overflow the matcher's
// stack; past 256 levels it is refused, below that it matches.
TEST(StructuralPattern, NestingDepthBound) {
  // Wraps x in the given number of lists: nested(2) is "[[x]]".
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "x" + std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_EQ(error_of(compile_structural_pattern(nested(5000), LanguageId::Python)),
            "pattern nests deeper than 256 levels");
  EXPECT_EQ(error_of(compile_structural_pattern(nested(200), LanguageId::Python)), "<compiled>");
  auto compiled = compile_structural_pattern(nested(120), LanguageId::Python);
  ASSERT_TRUE(std::holds_alternative<Pattern>(compiled));
  const LanguageSetup python = *language_setup(LanguageId::Python);
  auto doc = parse_syntax_document("y = " + nested(120) + "\n", python.grammar, std::string(python.sigil));
  ASSERT_TRUE(std::holds_alternative<SyntaxDocument>(doc));
  // Exactly one match, because only the outermost list has all 120 levels; the next one in has 119
  // and cannot fill the pattern.
  EXPECT_EQ(find_all_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc)).size(), 1u);
}

// The goal is reached through single nodes: a lone call matches calls
// anywhere, not only whole statements; PHP patterns are code.
TEST(StructuralPattern, GoalNode) {
  const LanguageSetup python = *language_setup(LanguageId::Python);
  auto compiled = compile_structural_pattern("foo($A)", python);
  ASSERT_TRUE(std::holds_alternative<Pattern>(compiled));
  const Pattern& p = std::get<Pattern>(compiled);
  // The literal is split because a hex escape takes every hex digit that follows, and the A would
  // otherwise be read as part of it.
  EXPECT_EQ(p.source(), "foo(\xC2\xB5" "A)");
  // Only literal tokens are listed; the meta-variable contributes no leaf.
  EXPECT_EQ(p.leaves(), (std::vector<std::string>{"foo", "(", ")"}));
  auto doc = parse_syntax_document("x = [foo(1), bar(foo(2))]\n", python.grammar, std::string(python.sigil));
  const auto matches = find_all_matches(p, std::get<SyntaxDocument>(doc));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].text, "foo(1)");
  EXPECT_EQ(matches[0].captures, (std::vector<StructuralCapture>{{"A", "1"}}));
  EXPECT_EQ(matches[1].text, "foo(2)");
  // Columns count from 0: in "x = [foo(1), bar(foo(2))]" the first call starts at 5 and the inner
  // one at 17.
  EXPECT_EQ(matches[1].start_column, 17u);
}

}  // namespace
}  // namespace tessarin::structural
