#include <gtest/gtest.h>

#include "parsing/langs_misc_cases.h"

namespace tessarin::parsing {
namespace {

using testcases::SymbolCase;
using K = SymbolKind;

TEST(SwiftSymbols, KindsNamesAndDepths) {
  // Structs, classes and actors all map to Class, and an extension to Impl under the name of the
  // type it extends, dots included. Functions stay Function inside a type as well; only their
  // depth tells them apart, as with paint at 1 and helper within it at 2. A protocol's bare func
  // draw() gives no row, and neither does the == operator, which must not turn up under the name
  // Bool.
  const SymbolCase cases[] = {
      {"class_declaration variants",
       R"(struct Point { var x: Int }
enum Color { case red, green }
indirect enum Tree { case leaf }
extension Foo.Bar { }
extension String { }
public final class Shape: Base { }
actor Worker { }
)",
       {{K::Class, "Point", 0, 0, 0},
        {K::Enum, "Color", 0, 1, 1},
        {K::Enum, "Tree", 0, 2, 2},
        {K::Impl, "Foo.Bar", 0, 3, 3},
        {K::Impl, "String", 0, 4, 4},
        {K::Class, "Shape", 0, 5, 5},
        {K::Class, "Worker", 0, 6, 6}}},
      {"protocols and functions, nested one level per type",
       R"(protocol Drawable {
    func draw()
}
func top<T>(a: T) -> T { a }
class Canvas {
    func paint() {
        func helper() {}
    }
    struct Inner {
        func deep() {}
    }
}
extension Canvas {
    func more() {}
}
)",
       {{K::Interface, "Drawable", 0, 0, 2},
        {K::Function, "top", 0, 3, 3},
        {K::Class, "Canvas", 0, 4, 11},
        {K::Function, "paint", 1, 5, 7},
        {K::Function, "helper", 2, 6, 6},
        {K::Class, "Inner", 1, 8, 10},
        {K::Function, "deep", 2, 9, 9},
        {K::Impl, "Canvas", 0, 12, 14},
        {K::Function, "more", 1, 13, 13}}},
      {"initialisers, properties and subscripts yield nothing",
       R"(class Box {
    var value: Int = 0
    init() {}
    subscript(i: Int) -> Int { return i }
}
)",
       {{K::Class, "Box", 0, 0, 4}}},
      {"an operator function is not named after its return type",
       R"(struct V {
    static func == (lhs: V, rhs: V) -> Bool { true }
    func plus(_ o: V) -> V { o }
}
)",
       {{K::Class, "V", 0, 0, 3}, {K::Function, "plus", 1, 2, 2}}},
      {"enum with methods",
       R"(enum Mode {
    case on
    func flip() -> Mode { self }
}
)",
       {{K::Enum, "Mode", 0, 0, 3}, {K::Function, "flip", 1, 2, 2}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Swift, c);
}

TEST(SwiftSymbols, DocComments) {
  const SymbolCase cases[] = {
      {"triple-slash lines and doc blocks attach; plain comments do not",
       R"(/// One
/// Two
func a() {}
/** Block */
func b() {}
// plain
func c() {}
/* plain block */
func d() {}
/// Above a plain one
// plain
func e() {}
)",
       {{K::Function, "a", 0, 2, 2, "/// One\n/// Two"},
        {K::Function, "b", 0, 4, 4, "/** Block */"},
        {K::Function, "c", 0, 6, 6},
        {K::Function, "d", 0, 8, 8},
        {K::Function, "e", 0, 11, 11}}},
      {"blank lines break the run",
       R"(/// Far

func a() {}
/// Upper

/// Lower
class B {}
)",
       {{K::Function, "a", 0, 2, 2}, {K::Class, "B", 0, 6, 6, "/// Lower"}}},
      {"docs inside a type body and on the same line",
       R"(/** Inline */ func f() {}
struct S {
    /// Member
    func m() {}
}
)",
       {{K::Function, "f", 0, 0, 0, "/** Inline */"},
        {K::Class, "S", 0, 1, 4},
        {K::Function, "m", 1, 3, 3, "/// Member"}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Swift, c);
}

}  // namespace
}  // namespace tessarin::parsing
