/*
 * Checks the symbols reported for C# source with a single table, whose cases all go through the
 * shared helper expect_symbols. Each case pairs a source text with rows of name, kind, depth,
 * first and last line from 0, and exact text; a row may end with a doc comment. The cases cover
 * how containers set the depth, which declarations give a symbol, where names come from and which
 * comments count as documentation.
 */
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

// The text starts at the class keyword and ends at its closing brace without a line break, so it
// equals the text of the class symbol, and the table uses it both as source and as the expected
// text of Docs. The line numbers in that case count from its first line, so a line added here
// shifts all rows below it. The sequence of a closing parenthesis and a double quote must not
// occur inside, as it would end the raw string.
constexpr std::string_view kDocs = R"(class Docs
{
    /// <summary>Adds.</summary>
    /// <param name="x">x</param>
    int Add(int x) => x;

    // plain comment
    void Plain() {}

    /// detached

    void Detached() {}

    /// kept: the attribute belongs to the method
    [Obsolete]
    void WithAttribute() {}

    /// not reached
    // nearest is plain
    void PlainNearest() {}

    /** block */
    void Block() {}

    /// upper run

    /// lower run
    void TwoRuns() {}
})";

TEST(CsharpSymbols, Table) {
  const SymbolCase cases[] = {
      {"nested namespace: methods are Method, constructors Function",
       "namespace A.B { class C { void M() {} C() {} } }",
       {
           {"A.B", K::Module, 0, 0, 0, "namespace A.B { class C { void M() {} C() {} } }"},
           {"C", K::Class, 1, 0, 0, "class C { void M() {} C() {} }"},
           {"M", K::Method, 2, 0, 0, "void M() {}"},
           {"C", K::Function, 2, 0, 0, "C() {}"},
       }},
      // The grammar ends a file-scoped namespace at its ';': what follows is
      // its sibling, not its child.
      {"file-scoped namespace",
       R"(namespace N;
class K
{
    public K() {}
}
)",
       {
           {"N", K::Module, 0, 0, 0, "namespace N;"},
           {"K", K::Class, 0, 1, 4, "class K\n{\n    public K() {}\n}"},
           {"K", K::Function, 1, 3, 3, "public K() {}"},
       }},
      {"struct, property, interface, enum; fields, events, delegates, records yield nothing",
       R"(struct S
{
    public int P { get; set; }
    private int field;
    public event System.Action Changed;
}
interface I { void Run(); int Count { get; } }
enum Color { Red, Green }
delegate void Handler();
record R(int X)
{
    public void Show() {}
}
)",
       {
           {"S", K::Struct, 0, 0, 5,
            "struct S\n{\n    public int P { get; set; }\n    private int field;\n"
            "    public event System.Action Changed;\n}"},
           {"P", K::Variable, 1, 2, 2, "public int P { get; set; }"},
           {"I", K::Interface, 0, 6, 6, "interface I { void Run(); int Count { get; } }"},
           {"Run", K::Method, 1, 6, 6, "void Run();"},
           {"Count", K::Variable, 1, 6, 6, "int Count { get; }"},
           {"Color", K::Enum, 0, 7, 7, "enum Color { Red, Green }"},
           // A record is no symbol node, so its members keep its depth.
           {"Show", K::Method, 0, 11, 11, "public void Show() {}"},
       }},
      {"top-level statements and local functions",
       R"(using System;
Console.WriteLine(Twice(2));
int Twice(int x) => x * 2;
class C
{
    void M()
    {
        int Local() { return 1; }
        Local();
    }
}
)",
       {
           {"Twice", K::Function, 0, 2, 2, "int Twice(int x) => x * 2;"},
           {"C", K::Class, 0, 3, 10,
            "class C\n{\n    void M()\n    {\n        int Local() { return 1; }\n"
            "        Local();\n    }\n}"},
           {"M", K::Method, 1, 5, 9,
            "void M()\n    {\n        int Local() { return 1; }\n        Local();\n    }"},
           {"Local", K::Function, 2, 7, 7, "int Local() { return 1; }"},
       }},
      {"names come from the name field",
       R"(class Box<T> where T : new()
{
    void IDisposable.Dispose() {}
    T Make<U>() => new T();
    static Box() {}
}
)",
       {
           {"Box", K::Class, 0, 0, 5,
            "class Box<T> where T : new()\n{\n    void IDisposable.Dispose() {}\n"
            "    T Make<U>() => new T();\n    static Box() {}\n}"},
           {"Dispose", K::Method, 1, 2, 2, "void IDisposable.Dispose() {}"},
           {"Make", K::Method, 1, 3, 3, "T Make<U>() => new T();"},
           {"Box", K::Function, 1, 4, 4, "static Box() {}"},
       }},
      {"doc comments need /// and no blank line",
       kDocs,
       {
           {"Docs", K::Class, 0, 0, 28, kDocs},
           {"Add", K::Method, 1, 4, 4, "int Add(int x) => x;",
            "/// <summary>Adds.</summary>\n    /// <param name=\"x\">x</param>"},
           {"Plain", K::Method, 1, 7, 7, "void Plain() {}"},
           {"Detached", K::Method, 1, 11, 11, "void Detached() {}"},
           {"WithAttribute", K::Method, 1, 14, 15, "[Obsolete]\n    void WithAttribute() {}",
            "/// kept: the attribute belongs to the method"},
           {"PlainNearest", K::Method, 1, 19, 19, "void PlainNearest() {}"},
           {"Block", K::Method, 1, 22, 22, "void Block() {}"},
           {"TwoRuns", K::Method, 1, 27, 27, "void TwoRuns() {}", "/// lower run"},
       }},
  };
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::CSharp, c);
}

}  // namespace
}  // namespace tessarin::parsing
