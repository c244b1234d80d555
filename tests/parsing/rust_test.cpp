/*
 * Checks the Rust extractor from four sides: the symbols each kind of item gives, their ranges and
 * order, the items found inside macro bodies, and the text taken as an item's documentation. The
 * broad tables flatten every symbol to a short string through describe_all and compare whole
 * lists, so a surplus symbol fails a case just as a lacking one does. Offsets, lines, references
 * and doc ranges do not show in those strings, so separate checks read them from the parsed
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract_testkit.h"

namespace tessarin::parsing {
namespace {

using testkit::describe_all;
using V = std::vector<std::string>;

struct Case {
  const char* label;
  const char* source;
  // Each entry reads kind word, name, then d and the depth, in the order the symbols are listed.
  // An impl block's name itself begins with "impl", hence "impl impl Foo d0": the first word is
  // the kind and the rest is the name.
  V symbols;
};

TEST(RustExtractor, NodeTableAndSpecialCases) {
  // An impl is named by its trait and type without its own generic parameters or the "!" of a
  // negative impl: impl<T> Display for Wrapper<T> becomes "impl Display for Wrapper<T>". A
  // function is a method only directly inside an impl, so a trait's default body gives "fn", and a
  // function nested in a method is "fn" again, one level deeper. Enum variants and trait
  // signatures without a body give nothing.
  const Case cases[] = {
      {"function", "fn run() {}", {"fn run d0"}},
      {"struct", "struct Point { x: i32 }", {"struct Point d0"}},
      {"tuple struct", "struct Id(u32);", {"struct Id d0"}},
      {"enum and its variants", "enum Color { Red, Green }", {"enum Color d0"}},
      {"module", "mod net { fn send() {} }", {"mod net d0", "fn send d1"}},
      {"const", "const MAX: u32 = 3;", {"const MAX d0"}},
      {"static is a variable", "static COUNT: u8 = 0;", {"var COUNT d0"}},
      {"type alias", "type Map = Vec<u8>;", {"type Map d0"}},
      {"trait with default body", "trait Shape { fn area(&self) -> f64 { 0.0 } fn sides(&self); }",
       {"trait Shape d0", "fn area d1"}},
      {"inherent impl", "impl Foo { fn new() -> Self { Foo } }", {"impl impl Foo d0", "method new d1"}},
      {"trait impl for generic type", "impl<T> Display for Wrapper<T> { fn fmt(&self) {} }",
       {"impl impl Display for Wrapper<T> d0", "method fmt d1"}},
      {"trait named by a path", "impl std::fmt::Debug for Node {}", {"impl impl std::fmt::Debug for Node d0"}},
      // The implementing type is whatever type stands after "for" (or after
      // "impl"), not only a path: the trait alone would read as an inherent impl.
      {"impl for a reference type", "impl Tr for &Node {}", {"impl impl Tr for &Node d0"}},
      {"impl for a slice type", "impl [u8] { fn m() {} }", {"impl impl [u8] d0", "method m d1"}},
      {"impl for the unit type", "impl<'de> Deserialize<'de> for () {}", {"impl impl Deserialize<'de> for () d0"}},
      {"impl for a primitive", "impl Serialize for bool { fn s(&self) {} }",
       {"impl impl Serialize for bool d0", "method s d1"}},
      {"impl for a borrowed str", "impl<'a> Expected for &'a str {}", {"impl impl Expected for &'a str d0"}},
      {"impl for a tuple and an array", "impl<A, B> Pair for (A, B) {}\nimpl<T> Ser for [T; 0] {}",
       {"impl impl Pair for (A, B) d0", "impl impl Ser for [T; 0] d0"}},
      {"negative impl", "impl !Send for Raw {}", {"impl impl Send for Raw d0"}},
      {"generic inherent impl", "impl<T> Stack<T> { fn push(&mut self) {} }",
       {"impl impl Stack<T> d0", "method push d1"}},
      {"nested function", "fn outer() { fn inner() {} }", {"fn outer d0", "fn inner d1"}},
      {"function in a block is not a method", "impl A { fn m() { fn helper() {} } }",
       {"impl impl A d0", "method m d1", "fn helper d2"}},
      {"nested modules", "mod a { mod b { struct C; } }", {"mod a d0", "mod b d1", "struct C d2"}},
      {"items inside a function body", "fn f() { struct L; const K: u8 = 1; }",
       {"fn f d0", "struct L d1", "const K d1"}},
      {"not symbol nodes",
       "macro_rules! m { () => {} }\nunion U { a: u8 }\nfn f() { let x = 1; }",
       {"fn f d0"}},
      {"impl inside a module", "mod m { impl S { fn a() {} } }",
       {"mod m d0", "impl impl S d1", "method a d2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_all(c.source, LanguageId::Rust), c.symbols) << c.label;
  }
}

TEST(RustExtractor, RangesAndSortOrder) {
  const std::string src = "mod m {\n    fn a() {}\n}\nfn b() {}\n";
  auto parsed = testkit::parse_ok(src, LanguageId::Rust);
  // Fatal, because the checks below index the first three symbols directly.
  ASSERT_EQ(parsed.symbols.size(), 3u);
  for (std::uint32_t i = 0; i < parsed.symbols.size(); ++i) {
    const auto& s = parsed.symbols[i];
    EXPECT_EQ(s.sort_order, i);
    // For these items the item range is the symbol's own byte span, with the end offset exclusive.
    EXPECT_EQ(s.item_range, (ByteRange{s.byte_start, s.byte_end}));
  }
  EXPECT_EQ(testkit::node_text(parsed.symbols[0], src), "mod m {\n    fn a() {}\n}");
  EXPECT_EQ(parsed.symbols[0].line_start, 0u);
  EXPECT_EQ(parsed.symbols[0].line_end, 2u);
  EXPECT_EQ(testkit::node_text(parsed.symbols[1], src), "fn a() {}");
  EXPECT_EQ(parsed.symbols[1].line_start, 1u);
  EXPECT_EQ(parsed.symbols[2].line_start, 3u);
  EXPECT_FALSE(parsed.has_syntax_errors);
}

TEST(RustExtractor, ItemsInsideMacroBodies) {
  // The invocation is no symbol and adds no depth, so its items take the depth and kind they would
  // have in its place: a function gives "fn" at file level but "method" within an impl. Only a
  // brace body that parses as items is opened, and not within a function body. A body with errors
  // is dropped whole, while the code after it is still read, as fn b shows.
  const Case cases[] = {
      {"brace body in a file", "cfg_x! { fn a() {} struct S; }\nfn b() {}", {"fn a d0", "struct S d0", "fn b d0"}},
      {"brace body in an impl gives methods",
       "impl B { cfg_x! { pub fn io(&mut self) {} } fn n() {} }",
       {"impl impl B d0", "method io d1", "method n d1"}},
      {"brace body in a module",
       "mod m { cfg_x! { mod inner { fn f() {} } } }",
       {"mod m d0", "mod inner d1", "fn f d2"}},
      {"nested invocations", "cfg_a! { cfg_b! { fn deep() {} } fn top() {} }", {"fn deep d0", "fn top d0"}},
      {"parenthesised body stays opaque", "cfg_x!( fn a() {} );", {}},
      {"bracketed body stays opaque", "cfg_x![ fn a() {} ];", {}},
      {"a body with errors stays opaque", "cfg_x! { fn a( }\nfn b() {}", {"fn b d0"}},
      {"statements are no items", "m! { let x = 1; }\nm! { a + b; }", {}},
      {"tokens that are no Rust", "quote! { fn #name() {} }", {}},
      {"invocation in a function body stays opaque", "fn f() { cfg_x! { fn g() {} } }", {"fn f d0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_all(c.source, LanguageId::Rust), c.symbols) << c.label;

  // Real offsets, lines and walk order; references and imports of the body.
  const std::string src =
      "fn first() {}\ncfg_x! {\n    use crate::a::B;\n    fn second() { B::make(); helper(); }\n}\n";
  auto parsed = testkit::parse_ok(src, LanguageId::Rust);
  ASSERT_EQ(parsed.symbols.size(), 2u);
  EXPECT_EQ(testkit::node_text(parsed.symbols[1], src), "fn second() { B::make(); helper(); }");
  EXPECT_EQ(parsed.symbols[1].line_start, 3u);
  for (std::uint32_t i = 0; i < parsed.symbols.size(); ++i) EXPECT_EQ(parsed.symbols[i].sort_order, i);
  std::vector<std::string> refs;
  for (const auto& r : parsed.references) {
    // The third word is cut from the source by the reference's own byte range, so a wrong offset
    // shows up as wrong text. The name and the range can differ: the import is named B while its
    // range covers crate::a::B.
    refs.push_back(std::string(reference_kind_word(r.kind)) + " " + std::string(r.name) + " " +
                   src.substr(r.byte_start, r.byte_end - r.byte_start) + " L" + std::to_string(r.line_start));
  }
  // Sorting makes the comparison independent of the order in which references are recorded; the
  // expected list below must therefore be in sorted order too.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs,
            (V{"call helper helper L3", "call make make L3", "import B crate::a::B L2", "macro_use cfg_x cfg_x L1"}));
}

TEST(RustExtractor, DocComments) {
  struct DocCase {
    const char* label;
    const char* source;
    const char* symbol;  // name of the symbol to look at
    const char* doc;     // text of its doc range, "" for none
  };
  // The expected text also fixes where the range ends. A run closed by a line doc includes that
  // line's break, while one closed by a block comment or an attribute stops at its last character.
  // A blank line or a plain comment cuts the run, so "/// one", a blank line and "/// two" leave
  // only "/// two" and its break.
  const DocCase cases[] = {
      {"two line docs", "/// one\n/// two\nfn f() {}", "f", "/// one\n/// two\n"},
      {"blank line between the docs", "/// one\n\n/// two\nfn f() {}", "f", "/// two\n"},
      {"blank line before the item", "/// one\n\nfn f() {}", "f", ""},
      {"inner doc comment", "//! crate doc\nfn f() {}", "f", "//! crate doc\n"},
      {"block doc", "/** block */\nstruct S;", "S", "/** block */"},
      {"bang block doc", "/*! inner */ struct S;", "S", "/*! inner */"},
      // Outer attributes belong to the item, and the doc comments above them too.
      {"attribute in between", "/// doc\n#[derive(Debug)]\nstruct S;", "S", "/// doc\n#[derive(Debug)]"},
      {"attributes alone", "#[cfg(test)]\n#[allow(dead_code)]\nmod tests {}", "tests",
       "#[cfg(test)]\n#[allow(dead_code)]"},
      {"an inner attribute is no part of the item", "#![allow(x)]\nfn f() {}", "f", ""},
      {"a blank line ends the attributes", "#[test]\n\nfn f() {}", "f", ""},
      {"plain comment ends the search", "/// doc\n// plain\nfn f() {}", "f", ""},
      {"plain block comment", "/* plain */\nfn f() {}", "f", ""},
      {"indented doc of a method", "impl A {\n    /// new\n    fn new() {}\n}", "new", "/// new\n"},
      {"doc above an impl", "/// the impl\nimpl A {}", "impl A", "/// the impl\n"},
      {"CRLF line docs", "/// one\r\n/// two\r\nfn f() {}", "f", "/// one\r\n/// two\r\n"},
  };
  for (const auto& c : cases) {
    auto parsed = testkit::parse_ok(c.source, LanguageId::Rust);
    // Points into parsed.symbols, so the loop must bind by reference and parsed must outlive every
    // use. If several symbols shared the name, the last would be taken.
    const SymbolRecord* found = nullptr;
    for (const auto& s : parsed.symbols) {
      if (s.name == c.symbol) found = &s;
    }
    // This stands in the test body itself, so a symbol that is not found ends the whole test and
    // the later rows do not run.
    ASSERT_NE(found, nullptr) << c.label;
    EXPECT_EQ(testkit::doc_text(*found, c.source), c.doc) << c.label;
    // The documentation must end no later than the item starts, though the two may touch: "///
    // one\n/// two\n" is 16 bytes long and fn f starts at byte 16.
    if (found->doc_range) EXPECT_LE(found->doc_range->second, found->byte_start) << c.label;
  }
}

}  // namespace
}  // namespace tessarin::parsing
