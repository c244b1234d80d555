/*
 * Checks the symbols the parser takes from Java source: their kind, nesting depth, row range, text
 * and Javadoc. One table pairs snippets with the expected symbols in source order, and a single
 * loop passes each case to the shared helper. The cases cover class members, which comments count
 * as documentation, the other type declarations, and how far the search goes into nested code.
 */
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

// A constructor is a Function while a method is a Method. Records count as Class and annotation
// types as Interface. Interface constants such as SIDES, enum constants, a record's compact
// constructor and local variables give no row.
TEST(JavaSymbols, Table) {
  // Rows count from 0 and include annotations: Widget starts at row 1 with @Deprecated, below its
  // Javadoc on row 0. The fields width and height each get a row, but both carry the full
  // declaration text and the same doc. A plain comment or a blank line between Javadoc and member
  // cuts the link, whereas two adjacent Javadoc comments join, with the second line's indent kept.
  // An anonymous class has no row of its own and adds no level: Outer is 0, Inner 1, run 2, and
  // the run inside the anonymous class 3. The same construct as a field initialiser yields only
  // the field.
  const SymbolCase cases[] = {
      {"class members, fields per declarator, Javadoc",
       R"(/** A widget. */
@Deprecated
public class Widget {
  /** Sizes. */
  private int width = 1, height;
  /** Makes one. */
  Widget() {}
  // not javadoc
  void draw() { int local = 0; }
}
)",
       {
           {"Widget", K::Class, 0, 1, 9,
            "@Deprecated\npublic class Widget {\n  /** Sizes. */\n  private int width = 1, "
            "height;\n  /** Makes one. */\n  Widget() {}\n  // not javadoc\n  void draw() { int "
            "local = 0; }\n}",
            "/** A widget. */"},
           {"width", K::Variable, 1, 4, 4, "private int width = 1, height;", "/** Sizes. */"},
           {"height", K::Variable, 1, 4, 4, "private int width = 1, height;", "/** Sizes. */"},
           {"Widget", K::Function, 1, 6, 6, "Widget() {}", "/** Makes one. */"},
           {"draw", K::Method, 1, 8, 8, "void draw() { int local = 0; }", std::nullopt},
       }},
      {"only Javadoc directly above counts",
       R"(class A {
  /** Doc. */
  // plain
  void m() {}
  /* block, not javadoc */
  void n() {}
  /** Detached. */

  void o() {}
  /** First. */
  /** Second. */
  void p() {}
}
)",
       {
           {"A", K::Class, 0, 0, 12,
            "class A {\n  /** Doc. */\n  // plain\n  void m() {}\n  /* block, not javadoc */\n  "
            "void n() {}\n  /** Detached. */\n\n  void o() {}\n  /** First. */\n  /** Second. "
            "*/\n  void p() {}\n}",
            std::nullopt},
           {"m", K::Method, 1, 3, 3, "void m() {}", std::nullopt},
           {"n", K::Method, 1, 5, 5, "void n() {}", std::nullopt},
           {"o", K::Method, 1, 8, 8, "void o() {}", std::nullopt},
           {"p", K::Method, 1, 11, 11, "void p() {}", "/** First. */\n  /** Second. */"},
       }},
      {"other type declarations and nesting",
       R"(interface Shape {
  int SIDES = 0;
  double area();
}
enum Color {
  RED, GREEN;
  void paint() {}
}
record Pair(int a, int b) {
  Pair {}
  static Pair of() { return null; }
}
@interface Marker {}
class Outer {
  class Inner {
    void run() {
      Runnable r = new Runnable() {
        public void run() {}
      };
    }
  }
}
)",
       {
           {"Shape", K::Interface, 0, 0, 3, "interface Shape {\n  int SIDES = 0;\n  double area();\n}",
            std::nullopt},
           {"area", K::Method, 1, 2, 2, "double area();", std::nullopt},
           {"Color", K::Enum, 0, 4, 7, "enum Color {\n  RED, GREEN;\n  void paint() {}\n}",
            std::nullopt},
           {"paint", K::Method, 1, 6, 6, "void paint() {}", std::nullopt},
           {"Pair", K::Class, 0, 8, 11,
            "record Pair(int a, int b) {\n  Pair {}\n  static Pair of() { return null; }\n}",
            std::nullopt},
           {"of", K::Method, 1, 10, 10, "static Pair of() { return null; }", std::nullopt},
           {"Marker", K::Interface, 0, 12, 12, "@interface Marker {}", std::nullopt},
           {"Outer", K::Class, 0, 13, 21,
            "class Outer {\n  class Inner {\n    void run() {\n      Runnable r = new Runnable() "
            "{\n        public void run() {}\n      };\n    }\n  }\n}",
            std::nullopt},
           {"Inner", K::Class, 1, 14, 20,
            "class Inner {\n    void run() {\n      Runnable r = new Runnable() {\n        public "
            "void run() {}\n      };\n    }\n  }",
            std::nullopt},
           {"run", K::Method, 2, 15, 19,
            "void run() {\n      Runnable r = new Runnable() {\n        public void run() {}\n      "
            "};\n    }",
            std::nullopt},
           {"run", K::Method, 3, 17, 17, "public void run() {}", std::nullopt},
       }},
      {"a field's initialiser is not walked",
       R"(class Holder {
  Runnable task = new Runnable() { public void run() {} };
}
)",
       {
           {"Holder", K::Class, 0, 0, 2,
            "class Holder {\n  Runnable task = new Runnable() { public void run() {} };\n}",
            std::nullopt},
           {"task", K::Variable, 1, 1, 1,
            "Runnable task = new Runnable() { public void run() {} };", std::nullopt},
       }},
  };
  // A new case needs only a table entry, as long as its snippet is Java.
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::Java, c);
}

}  // namespace
}  // namespace tessarin::parsing
