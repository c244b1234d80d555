#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parsing/langs_misc_cases.h"

namespace tessarin::parsing {
namespace {

using testcases::SymbolCase;
using K = SymbolKind;

TEST(DartSymbols, KindsNamesAndDepths) {
  const SymbolCase cases[] = {
      {"classes, enums and top-level functions",
       R"(class Widget extends Base {}
abstract class Shape {}
enum Color { red, green }
void main() {}
int add(int a, int b) => a + b;
List<String> names() => [];
mixin Fly {}
extension Loud on String {}
String get title => '';
)",
       {{K::Class, "Widget", 0, 0, 0},
        {K::Class, "Shape", 0, 1, 1},
        {K::Enum, "Color", 0, 2, 2},
        {K::Function, "main", 0, 3, 3},
        // Named by the name, not by the leading return type.
        {K::Function, "add", 0, 4, 4},
        {K::Function, "names", 0, 5, 5}}},
      {"a method's name sits in its inner signature: a Function one level down",
       R"(class Counter {
  Counter();
  Counter.named();
  int get value => 0;
  set value(int v) {}
  void increment() {}
  static int twice(int x) => x * 2;
  void abstractOne();
}
)",
       {{K::Class, "Counter", 0, 0, 8},
        {K::Function, "increment", 2, 5, 5},
        {K::Function, "twice", 2, 6, 6},
        // A bodiless declaration is no method_signature: one level only.
        {K::Function, "abstractOne", 1, 7, 7}}},
      {"mixins and extensions are no symbol nodes: only the method signature deepens",
       R"(mixin Fly {
  void fly() {}
}
extension Loud on String {
  String shout() => toUpperCase();
}
class Outer {
  void run() {
    int inner() => 1;
  }
}
)",
       {{K::Function, "fly", 1, 1, 1},
        {K::Function, "shout", 1, 4, 4},
        {K::Class, "Outer", 0, 6, 10},
        {K::Function, "run", 2, 7, 9},
        // The body is the signature's sibling, so it sits at the class's depth + 1.
        {K::Function, "inner", 1, 8, 8}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Dart, c);
}

// The grammar gives a function's body as the signature's sibling; the symbol
// spans both, so that reading, replacing or deleting it covers the body.
TEST(DartSymbols, FunctionsAndMethodsSpanTheirBodies) {
  const std::string source = R"(int adds() {
  return 1;
}
int get answer => 42;
set answer(int v) {}
String greet(String n) => 'hi $n';
class Box {
  Box(this.x);
  Box.named() : x = 0 {}
  int x;
  int size() {
    int inner() => 2;
    return x + inner();
  }
  int get width => x;
  set width(int v) { x = v; }
  static int make() =>
      1;
  void abstractOne();
  external int native();
}
)";
  struct Row {
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {"adds", "int adds() {\n  return 1;\n}"},
      {"greet", "String greet(String n) => 'hi $n';"},
      {"size", "int size() {\n    int inner() => 2;\n    return x + inner();\n  }"},
      {"inner", "int inner() => 2;"},
      {"make", "int make() =>\n      1;"},
      {"abstractOne", "void abstractOne()"},
      {"native", "int native()"},
  };
  auto parsed = parse_source(source, LanguageId::Dart);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->has_syntax_errors);
  for (const Row& r : rows) {
    const SymbolRecord* found = nullptr;
    for (const auto& s : parsed->symbols) {
      if (s.name == r.name) found = &s;
    }
    ASSERT_NE(found, nullptr) << r.name;
    EXPECT_EQ(source.substr(found->byte_start, found->byte_end - found->byte_start), r.text) << r.name;
    ASSERT_TRUE(found->item_range.has_value());
    EXPECT_EQ(found->item_range->second, found->byte_end) << r.name;
    const auto lines = std::count(r.text, r.text + std::string_view(r.text).size(), '\n');
    EXPECT_EQ(found->line_end - found->line_start, static_cast<std::uint32_t>(lines)) << r.name;
  }
  // Getters, setters and constructors are no symbols; the functions around
  // them do not take them in.
  std::vector<std::string> names;
  for (const auto& s : parsed->symbols) names.push_back(s.name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"adds", "greet", "Box", "size", "inner", "make", "abstractOne", "native"}));
}

// Doc comments and annotations above a declaration are its doc range; a
// plain comment is not.
TEST(DartSymbols, DocRangesHoldDocCommentsAndAnnotations) {
  testcases::expect_symbols(LanguageId::Dart, {"doc comments and annotations",
                                               R"(/// A class.
class A {
  /// Sized.
  @override
  int size() => 1;
}
/** A function. */
@pragma('vm:entry-point')
void f() {}
// plain
enum E { x }
)",
                                               {{K::Class, "A", 0, 1, 5, "/// A class."},
                                                {K::Function, "size", 2, 4, 4, "/// Sized.\n  @override"},
                                                {K::Function, "f", 0, 8, 8,
                                                 "/** A function. */\n@pragma('vm:entry-point')"},
                                                {K::Enum, "E", 0, 10, 10}}});
}

}  // namespace
}  // namespace tessarin::parsing
