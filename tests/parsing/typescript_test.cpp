// TypeScript symbols: the JavaScript rules plus interfaces, type aliases,
// enums, namespaces and modules; "tsx" files use the same grammar.
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

// Rows and depths count from 0, and the text column is the exact source a symbol's byte range
// covers. That pins where a range begins: a namespace's x covers "x = 1" without its const, and a
// named default class starts at "class", but an anonymous one starts at "export".
TEST(TypeScriptSymbols, TableOfCases) {
  // Bodyless signatures leave no row: in class A, f is on row 4 and h on row 6, while the abstract
  // g on row 5 is absent, as is sig in the ambient module. Depth depends on how the class is
  // exported too: h inside A is at depth 1, but run inside the anonymous default class stays at
  // depth 0, the depth of the class itself.
  const std::vector<Case> cases = {
      {"an interface is one symbol; its signatures yield nothing",
       "interface I {\n  m(): void;\n  p: number;\n}\n",
       {{"I", SymbolKind::Interface, 0, "interface I {\n  m(): void;\n  p: number;\n}", 0, 3}}},
      {"type alias, enum, class and abstract class",
       "type T = string;\nenum E { A, B }\nclass C<X> {}\n"
       "abstract class A {\n  private f: number = 1;\n  abstract g(): void;\n  h(): void {}\n}\n",
       {{"T", SymbolKind::Type, 0, "type T = string;", 0, 0},
        {"E", SymbolKind::Enum, 0, "enum E { A, B }", 1, 1},
        {"C", SymbolKind::Class, 0, "class C<X> {}", 2, 2},
        {"A", SymbolKind::Class, 0,
         "abstract class A {\n  private f: number = 1;\n  abstract g(): void;\n  h(): void {}\n}",
         3, 7},
        {"f", SymbolKind::Variable, 1, "private f: number = 1", 4, 4},
        {"h", SymbolKind::Method, 1, "h(): void {}", 6, 6}}},
      {"a namespace and a module are Modules; their contents are one level deeper",
       "namespace N {\n  export const x = 1;\n}\nmodule M {\n  function g() {}\n}\n",
       {{"N", SymbolKind::Module, 0, "namespace N {\n  export const x = 1;\n}", 0, 2},
        {"x", SymbolKind::Constant, 1, "x = 1", 1, 1},
        {"M", SymbolKind::Module, 0, "module M {\n  function g() {}\n}", 3, 5},
        {"g", SymbolKind::Function, 1, "function g() {}", 4, 4}}},
      {"an ambient module with a string name records nothing, but raises the depth",
       "declare module \"foo\" {\n  class Q {}\n  function sig(): void;\n}\n",
       {{"Q", SymbolKind::Class, 1, "class Q {}", 1, 1}}},
      {"typed declarators follow the JavaScript rules",
       "const f = async (a: number): Promise<void> => {};\nlet n: number = 1;\n"
       "const k: string = \"k\";\n",
       {{"f", SymbolKind::Function, 0, "f = async (a: number): Promise<void> => {}", 0, 0},
        {"n", SymbolKind::Variable, 0, "n: number = 1", 1, 1},
        {"k", SymbolKind::Constant, 0, "k: string = \"k\"", 2, 2}}},
      {"default exports: an anonymous class or function is named default",
       "export default class {\n  run(): void {}\n}\n",
       {{"default", SymbolKind::Class, 0, "export default class {\n  run(): void {}\n}", 0, 2},
        {"run", SymbolKind::Method, 0, "run(): void {}", 1, 1}}},
      {"a named default class keeps its name",
       "export default class K {}\nexport default function () {}\n",
       {{"K", SymbolKind::Class, 0, "class K {}", 0, 0},
        {"default", SymbolKind::Function, 0, "export default function () {}", 1, 1}}},
      {"/** docs attach to declarations and to exported ones",
       "/** Shape. */\ninterface S {}\n/** Shown. */\nexport type U = number;\n",
       {{"S", SymbolKind::Interface, 0, "interface S {}", 1, 1, "/** Shape. */"},
        {"U", SymbolKind::Type, 0, "type U = number;", 3, 3, "/** Shown. */"}}},
      {"an export's decorators belong to the class it exports",
       "@Injectable()\n@Other()\nexport default class K {}\n",
       {{"K", SymbolKind::Class, 0, "class K {}", 2, 2, "@Injectable()\n@Other()"}}},
  };
  // The whole list is compared in order, so an extra symbol fails a case just as a lost one does.
  // A fatal check inside expect_rows leaves that call alone, and the loop goes on to the next
  // case.
  for (const auto& c : cases) expect_rows(LanguageId::TypeScript, c);
}

TEST(TypeScriptSymbols, TsxParsesWithTheTypeScriptGrammarAndKeepsTheRest) {
  // The element in the return statement is what the TypeScript grammar can't parse. It sits
  // between two plain declarations, so the rows show that the function around it and the one after
  // it survive error recovery.
  const std::string source =
      "interface Props { name: string }\n"
      "export function Hello(props: Props) {\n"
      "  return <div>{props.name}</div>;\n"
      "}\n"
      "\n"
      "function after() {}\n";
  // This separate parse is needed for the error flag, because expect_rows checks that parsing
  // succeeded but doesn't look at has_syntax_errors. A source with syntax errors still gives an ok
  // result.
  auto parsed = tessarin::parsing::parse_source(source, LanguageId::TypeScript);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->has_syntax_errors);
  // Hello's range runs from row 1 to row 3, so the broken markup doesn't cut it short, and it
  // leaves out the export keyword. The function after it is found at row 5 with depth 0.
  expect_rows(LanguageId::TypeScript,
              {"tsx", source,
               {{"Props", SymbolKind::Interface, 0, "interface Props { name: string }", 0, 0},
                {"Hello", SymbolKind::Function, 0,
                 "function Hello(props: Props) {\n  return <div>{props.name}</div>;\n}", 1, 3},
                {"after", SymbolKind::Function, 0, "function after() {}", 5, 5}}});
}

}  // namespace
