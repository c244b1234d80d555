// JavaScript symbols: declarations, declarators, default exports, "/**" docs.
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

// Depth grows by one for each enclosing symbol: C is at 0, its method m at 1, and the function
// local inside m at 2. A getter is recorded as a Method under its plain name.
TEST(JavaScriptSymbols, DeclarationsAndClassMembers) {
  // Each expected row gives name, kind, depth, text, first row and last row, with rows counted
  // from 0. Class C opens on row 2 after two one-line functions and closes on row 8. The private
  // field still takes up row 5, so the getter after it is on row 6.
  const std::vector<Case> cases = {
      {"functions, generators and classes with their members",
       "function f() {}\nfunction* g() {}\nclass C {\n  q = 2;\n  static r;\n  #p = 1;\n"
       "  get s() { return 1; }\n  m() { function local() {} }\n}\n",
       {{"f", SymbolKind::Function, 0, "function f() {}", 0, 0},
        {"g", SymbolKind::Function, 0, "function* g() {}", 1, 1},
        {"C", SymbolKind::Class, 0,
         "class C {\n  q = 2;\n  static r;\n  #p = 1;\n  get s() { return 1; }\n"
         "  m() { function local() {} }\n}",
         2, 8},
        {"q", SymbolKind::Variable, 1, "q = 2", 3, 3},
        {"r", SymbolKind::Variable, 1, "static r", 4, 4},
        // A private field's name is no identifier: nothing is recorded.
        {"s", SymbolKind::Method, 1, "get s() { return 1; }", 6, 6},
        {"m", SymbolKind::Method, 1, "m() { function local() {} }", 7, 7},
        {"local", SymbolKind::Function, 2, "function local() {}", 7, 7}}},
      {"object literal pairs, function expressions and calls are no symbols",
       "foo({ b: function () {}, c: () => 1 });\n(function () {})();\n", {}},
      // The grammar makes a shorthand method in an object literal a
      // method_definition too, so it is a Method like a class member.
      {"a shorthand method in an object literal",
       "foo({ a() {} });\n",
       {{"a", SymbolKind::Method, 0, "a() {}", 0, 0}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::JavaScript, c);
}

// How deep the search goes depends on the form of the declaration. The body of a function
// declaration is searched, so inner inside outer is found at depth 1. The value of a declarator is
// not, so the function inside the arrow a is left out, and so is the method m in the object
// assigned to o, although the same shorthand method passed as a call argument is recorded.
TEST(JavaScriptSymbols, VariableDeclarations) {
  // The text covers one declarator, without keyword or semicolon: const n = 1, m = 2 gives the
  // rows n = 1 and m = 2. The keyword decides between Constant and Variable only when the value is
  // not a function. For let {x} = obj the name on the left is a pattern, so the row is named obj;
  // {z} = make() has a call as its value and gives no row.
  const std::vector<Case> cases = {
      {"an arrow function value makes a Function spanning only the declarator; its body is "
       "not searched",
       "const a = () => { function inner() {} };\n",
       {{"a", SymbolKind::Function, 0, "a = () => { function inner() {} }", 0, 0}}},
      {"function and generator expressions are Functions too, whatever the keyword",
       "let f = function () {};\nvar g = function* () {};\n",
       {{"f", SymbolKind::Function, 0, "f = function () {}", 0, 0},
        {"g", SymbolKind::Function, 0, "g = function* () {}", 1, 1}}},
      {"const gives Constants, let and var give Variables, every declarator on its own",
       "const n = 1, m = 2;\nlet x = 3;\nvar y;\n",
       {{"n", SymbolKind::Constant, 0, "n = 1", 0, 0},
        {"m", SymbolKind::Constant, 0, "m = 2", 0, 0},
        {"x", SymbolKind::Variable, 0, "x = 3", 1, 1},
        {"y", SymbolKind::Variable, 0, "y", 2, 2}}},
      {"a destructuring declarator takes the value's identifier, or nothing",
       "let {x} = obj;\nconst [p, q] = obj2;\nconst {z} = make();\n",
       {{"obj", SymbolKind::Variable, 0, "{x} = obj", 0, 0},
        {"obj2", SymbolKind::Constant, 0, "[p, q] = obj2", 1, 1}}},
      {"nothing inside an initializer is a symbol",
       "const o = { m() {}, k: class K { z() {} } };\n",
       {{"o", SymbolKind::Constant, 0, "o = { m() {}, k: class K { z() {} } }", 0, 0}}},
      {"declarations inside a function body are one level deeper",
       "function outer() {\n  const inner = 1;\n}\n",
       {{"outer", SymbolKind::Function, 0, "function outer() {\n  const inner = 1;\n}", 0, 2},
        {"inner", SymbolKind::Constant, 1, "inner = 1", 1, 1}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::JavaScript, c);
}

// Two shapes of export are told apart. An anonymous default export has no name to use, so the
// export statement itself becomes the symbol default, with the export keywords in its text. When
// the exported declaration has a name, the row covers just that declaration, so its text starts at
// function, class or the declarator.
TEST(JavaScriptSymbols, Exports) {
  // The method m shows the difference in depth: in the anonymous default class it stays at 0, the
  // same as default, but in the named class E it is at 1.
  const std::vector<Case> cases = {
      {"an anonymous default class is named default; its methods stay at its depth",
       "export default class {\n  m() {}\n}\n",
       {{"default", SymbolKind::Class, 0, "export default class {\n  m() {}\n}", 0, 2},
        {"m", SymbolKind::Method, 0, "m() {}", 1, 1}}},
      {"anonymous default functions, arrows and generators",
       "export default function () {}\n",
       {{"default", SymbolKind::Function, 0, "export default function () {}", 0, 0}}},
      {"a default arrow function", "export default () => 1;\n",
       {{"default", SymbolKind::Function, 0, "export default () => 1;", 0, 0}}},
      {"a default export of an existing name yields nothing", "export default foo;\n", {}},
      {"a named default declaration keeps its own name and depth",
       "export default function named() {}\n",
       {{"named", SymbolKind::Function, 0, "function named() {}", 0, 0}}},
      {"exported declarations stay at the export statement's depth",
       "export function f() {}\nexport const c = 1;\nexport class E { m() {} }\n",
       {{"f", SymbolKind::Function, 0, "function f() {}", 0, 0},
        {"c", SymbolKind::Constant, 0, "c = 1", 1, 1},
        {"E", SymbolKind::Class, 0, "class E { m() {} }", 2, 2},
        {"m", SymbolKind::Method, 1, "m() {}", 2, 2}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::JavaScript, c);
}

// Only comments opened with two asterisks count, and they must reach the declaration without a
// blank line or a plain comment between. In the third case the doc comment above c is cut off by
// the line comment that follows it, so c has none.
TEST(JavaScriptSymbols, DocComments) {
  // A seventh value in a row is the doc text, copied from the source with its comment marks; rows
  // without documentation leave it out. The doc lies outside the symbol's own range: add starts on
  // row 1 although its comment is on row 0. For the decorated class A the doc runs over both the
  // comment and the decorator, and the symbol starts on row 2. A const declaration passes its
  // comment to answer but not to other, unlike Java fields, which share theirs.
  const std::vector<Case> cases = {
      {"a /** comment above a function declaration is attached",
       "/** Adds. */\nfunction add() {}\n",
       {{"add", SymbolKind::Function, 0, "function add() {}", 1, 1, "/** Adds. */"}}},
      {"two /** comments in a row make one doc range",
       "/** One. */\n/** Two. */\nfunction f() {}\n",
       {{"f", SymbolKind::Function, 0, "function f() {}", 2, 2, "/** One. */\n/** Two. */"}}},
      {"line comments and plain block comments are no documentation",
       "// plain\nfunction a() {}\n/* plain */\nfunction b() {}\n/** doc */\n// plain\n"
       "function c() {}\n",
       {{"a", SymbolKind::Function, 0, "function a() {}", 1, 1},
        {"b", SymbolKind::Function, 0, "function b() {}", 3, 3},
        {"c", SymbolKind::Function, 0, "function c() {}", 6, 6}}},
      {"a blank line detaches the comment", "/** Far. */\n\nfunction f() {}\n",
       {{"f", SymbolKind::Function, 0, "function f() {}", 2, 2}}},
      {"a comment above a const declaration documents its first declarator",
       "/** The answer. */\nconst answer = 42, other = 1;\n",
       {{"answer", SymbolKind::Constant, 0, "answer = 42", 1, 1, "/** The answer. */"},
        {"other", SymbolKind::Constant, 0, "other = 1", 1, 1}}},
      {"the comment above an export documents what it exports",
       "/** Exported. */\nexport function f() {}\n/** Value. */\nexport const v = 1;\n",
       {{"f", SymbolKind::Function, 0, "function f() {}", 1, 1, "/** Exported. */"},
        {"v", SymbolKind::Constant, 0, "v = 1", 3, 3, "/** Value. */"}}},
      {"an export's decorators belong to the class it exports, with the doc above them",
       "/** App. */\n@Component({})\nexport class A {}\n",
       {{"A", SymbolKind::Class, 0, "class A {}", 2, 2, "/** App. */\n@Component({})"}}},
      {"a default export's symbol is the export statement, so its comment is attached",
       "/** Main. */\nexport default function () {}\n",
       {{"default", SymbolKind::Function, 0, "export default function () {}", 1, 1,
         "/** Main. */"}}},
      {"class members take the comment above them",
       "class A {\n  /** Run. */\n  run() {}\n}\n",
       {{"A", SymbolKind::Class, 0, "class A {\n  /** Run. */\n  run() {}\n}", 0, 3},
        {"run", SymbolKind::Method, 1, "run() {}", 2, 2, "/** Run. */"}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::JavaScript, c);
}

// There is no separate language id for JSX here: markup has to parse under LanguageId::JavaScript.
TEST(JavaScriptSymbols, JsxFilesParseWithTheJavaScriptGrammar) {
  auto parsed = tessarin::parsing::parse_source(
      "export function App() {\n  return <div className=\"a\">{x}</div>;\n}\n",
      LanguageId::JavaScript);
  ASSERT_TRUE(parsed.ok());
  // Syntax errors are reported in a flag of their own, so a successful result does not by itself
  // show that the markup was understood.
  EXPECT_FALSE(parsed->has_syntax_errors);
  // The count must hold before the first element is read. It also shows that the div element and
  // its attribute add no symbols.
  ASSERT_EQ(parsed->symbols.size(), 1u);
  EXPECT_EQ(parsed->symbols[0].name, "App");
}

}  // namespace
