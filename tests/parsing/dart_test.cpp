#include <gtest/gtest.h>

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
        {K::Function, "run", 2, 7, 7},
        // The body is the signature's sibling, so it sits at the class's depth + 1.
        {K::Function, "inner", 1, 8, 8}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Dart, c);
}

TEST(DartSymbols, NeverDocRanges) {
  testcases::expect_symbols(LanguageId::Dart, {"doc comments are ignored",
                                               R"(/// A class.
class A {}
/** A function. */
void f() {}
// plain
enum E { x }
)",
                                               {{K::Class, "A", 0, 1, 1},
                                                {K::Function, "f", 0, 3, 3},
                                                {K::Enum, "E", 0, 5, 5}}});
}

}  // namespace
}  // namespace tessarin::parsing
