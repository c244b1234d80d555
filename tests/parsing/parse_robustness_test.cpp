// parse_source on random bytes, truncated and mangled files of every
// language: it returns a ParsedFile or one of its error texts, and every
// symbol it returns is well-formed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "parsing/parse.h"

namespace tessarin::parsing {
namespace {

struct Sample {
  LanguageId language;
  const char* text;
};

// A text here must not be empty: the mangling step below takes rng() % base.size(), which would
// divide by zero. The order matters too, because the samples share one generator, so a sample
// added in the middle changes the random inputs of those after it.
const Sample kSamples[] = {
    {LanguageId::Rust, "/// d\nmod m {\n  impl<T> X for Y<T> { fn f(&self) -> u8 { 1 } }\n}\nconst C: u8 = 2;\n"},
    {LanguageId::Python, "@dec\nclass A:\n    def f(self, x):\n        return lambda y: x + y\n"},
    {LanguageId::JavaScript, "/** d */\nexport default class { m() {} }\nconst f = () => { function g() {} };\n"},
    {LanguageId::TypeScript, "interface I { m(): void }\nnamespace N { export enum E { A } }\ntype T = I | null;\n"},
    {LanguageId::Go, "package p\n// d\nfunc (r *R) M() {}\ntype (\n  A int\n  B struct{}\n)\n"},
    {LanguageId::Java, "/** d */\n@Ann\npublic class A<T> { void m() {} enum E { X } }\n"},
    {LanguageId::C, "#define M 1\nstruct S { int a; };\ntypedef int T;\nint f(void) { return M; }\n"},
    {LanguageId::Cpp, "namespace n { template <class T> class A { public: int f() const; }; }\nint n::A<int>::f() const { return 1; }\n"},
    {LanguageId::CSharp, "namespace N { public interface I {} public record R(int X); class C { int P { get; } } }\n"},
    {LanguageId::Ruby, "module M\n  class A < B\n    def self.f; end\n    attr_reader :x\n  end\nend\n"},
    {LanguageId::Php, "<html><?php\nnamespace N;\nclass A { function f() {} }\ntrait T {}\n?></html>\n"},
    {LanguageId::Swift, "protocol P { func f() }\nstruct S: P { func f() {} }\nextension S { var x: Int { 1 } }\n"},
    {LanguageId::Kotlin, "package p\ndata class A(val x: Int)\nobject O { fun f() = 1 }\ninterface I\n"},
    {LanguageId::Dart, "class A extends B { void m() {} }\nmixin M {}\nenum E { a, b }\nint f() => 1;\n"},
    {LanguageId::Perl, "package Foo;\nuse strict;\nsub bar { my $x = shift; return $x; }\n1;\n"},
    {LanguageId::Elixir, "defmodule M do\n  @doc \"d\"\n  def f(x), do: x\n  defp g, do: 1\nend\n"},
    {LanguageId::Html, "<div>\n  @if (x) {\n  <my-el #ref></my-el>\n  }\n</div><script>var a;</script>\n"},
    {LanguageId::Css, "@media (max-width: 1px) { .a { --c: 1; } }\n@import url(a.css);\n:root { color: red; }\n"},
    {LanguageId::Scss, "$p: 1;\n@mixin m { .a { .b { c: $p; } } }\n@include m;\n"},
};

// rfind with position 0 looks for the prefix only at the start of the message. The text of a parse
// stopped on its budget is not accepted, so an input that runs out of budget fails the test.
bool is_known_error(const std::string& message) {
  return message == "tree-sitter parse returned None" || message.rfind("failed to set language: ", 0) == 0;
}

// The ASSERT macros return from this function only, so after one bad input the test still goes on
// to the next.
void check(std::string_view raw, LanguageId language, const std::string& label) {
  auto result = parse_source_bytes(raw, language);
  if (!result.ok()) {
    EXPECT_TRUE(is_known_error(result.error().message())) << label << ": " << result.error().message();
    return;
  }
  const ParsedFile& parsed = *result;
  // This holds one way only: a diagnostic needs the syntax error flag, but the flag without a
  // diagnostic passes.
  if (parsed.diagnostic) {
    EXPECT_TRUE(parsed.has_syntax_errors) << label;
  }
  for (std::size_t i = 0; i < parsed.symbols.size(); ++i) {
    const auto& s = parsed.symbols[i];
    ASSERT_EQ(s.sort_order, i) << label;
    ASSERT_LE(s.byte_start, s.byte_end) << label;
    // Offsets are held against the raw bytes, not the decoded text. One invalid byte such as 0xFF
    // decodes to three bytes, so an offset left in decoded text could lie past raw.size().
    ASSERT_LE(s.byte_end, raw.size()) << label;
    ASSERT_LE(s.line_start, s.line_end) << label;
    ASSERT_EQ(s.item_range, (ByteRange{s.byte_start, s.byte_end})) << label;
    if (s.doc_range) {
      ASSERT_LE(s.doc_range->first, s.doc_range->second) << label;
      // A doc comment ends at or before the first byte of its symbol, so the two ranges never
      // overlap.
      ASSERT_LE(s.doc_range->second, s.byte_start) << label;
    }
  }
  for (const auto& r : parsed.references) {
    ASSERT_LE(r.byte_start, r.byte_end) << label;
    ASSERT_LE(r.byte_end, raw.size()) << label;
  }
}

// The fixed seed makes a failure repeatable. Each sample goes through 21 checks: itself, six
// random strings, six truncations, six mangled copies and two runs of openers.
TEST(ParseRobustness, RandomTruncatedAndMangledInputs) {
  std::mt19937 rng(20261215);
  for (const auto& sample : kSamples) {
    const std::string base = sample.text;
    const std::string lang(language_name(sample.language));
    check(base, sample.language, lang + " sample");
    for (int i = 0; i < 6; ++i) {
      // The length runs from 0 to 199, so empty input can turn up here.
      std::string bytes(rng() % 200, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
      check(bytes, sample.language, lang + " random bytes");
    }
    for (int i = 0; i < 6; ++i) {
      // The + 1 lets cut reach base.size(), which keeps the whole text; 0 gives an empty one.
      std::size_t cut = rng() % (base.size() + 1);
      check(base.substr(0, cut), sample.language, lang + " truncated at " + std::to_string(cut));
    }
    for (int i = 0; i < 6; ++i) {
      std::string mangled = base;
      for (int k = 0; k < 4; ++k) {
        // Each of the four edits works on the result of the one before. Counts that run past the
        // end are harmless, since erase and substr stop at the end of the string.
        std::size_t at = rng() % mangled.size();
        switch (rng() % 3) {
          case 0: mangled[at] = static_cast<char>(rng() & 0xFF); break;
          case 1: mangled.erase(at, 1 + rng() % 8); break;
          default: mangled.insert(at, base.substr(rng() % base.size(), 1 + rng() % 16)); break;
        }
        // An erase can remove the last bytes, and the next rng() % mangled.size() would then
        // divide by zero.
        if (mangled.empty()) mangled = "x";
      }
      check(mangled, sample.language, lang + " mangled");
    }
    // Unbalanced openers, repeated: a deep tree of errors.
    check(std::string(2000, '{') + base, sample.language, lang + " openers");
    // Only half of the added openers get a closer, so the parser meets both matched and unmatched
    // parentheses around the sample.
    check(std::string(2000, '(') + base + std::string(1000, ')'), sample.language, lang + " parens");
  }
}

}  // namespace
}  // namespace tessarin::parsing
