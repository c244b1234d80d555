/*
 * Checks which symbols the parser takes from Go source, and with what kind, depth, row range, text
 * and doc comment. The first test is a table: each case pairs a Go snippet with its expected
 * symbols, and a loop hands the cases one by one to a shared helper. The second test calls the
 * parser directly on sources that declare nothing and expects success with an empty symbol list.
 */
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

// The text of a const, var or type symbol starts at its name and leaves out the keyword, while a
// function's text starts at func. Declarations in a body sit at depth 1. A function literal adds
// no level, so inner, declared within g's closure, is at depth 1 too, and names bound with := give
// no row.
TEST(GoSymbols, Table) {
  // Rows count from 0 and each raw string starts right after its opening parenthesis, so package p
  // is row 0 and Add, below a blank line and two comment lines, is row 4. Inserting a line in a
  // snippet shifts the numbers of all symbols below it. In the grouped case the parenthesised var
  // block gives nothing, and u, v = 1, 2 gives one row, named u. C has no doc because the comment
  // stands above a parenthesised group, even though that group holds one name.
  const SymbolCase cases[] = {
      {"functions, methods and their doc comments",
       R"(package p

// Add adds.
// Twice.
func Add(a, b int) int { return a + b }

// Read reads.
func (r *Reader) Read(p []byte) (int, error) { return 0, nil }

// detached

func Free() {}
/* same line */ func Inline() {}
)",
       {
           {"Add", K::Function, 0, 4, 4, "func Add(a, b int) int { return a + b }",
            "// Add adds.\n// Twice."},
           {"Read", K::Method, 0, 7, 7,
            "func (r *Reader) Read(p []byte) (int, error) { return 0, nil }", "// Read reads."},
           {"Free", K::Function, 0, 11, 11, "func Free() {}", std::nullopt},
           {"Inline", K::Function, 0, 12, 12, "func Inline() {}", "/* same line */"},
       }},
      {"type declarations by their type",
       R"(package p

// Shape sits above the declaration and documents its one type_spec.
type Shape interface {
	Area() float64
}
type Point struct{ X, Y int }
type IDs []int
type Handler func(int) error
type Box[T any] struct{ v T }
type Set[T interface{ comparable }] map[T]bool
)",
       {
           {"Shape", K::Interface, 0, 3, 5, "Shape interface {\n\tArea() float64\n}",
            "// Shape sits above the declaration and documents its one type_spec."},
           {"Point", K::Struct, 0, 6, 6, "Point struct{ X, Y int }", std::nullopt},
           {"IDs", K::Type, 0, 7, 7, "IDs []int", std::nullopt},
           {"Handler", K::Type, 0, 8, 8, "Handler func(int) error", std::nullopt},
           {"Box", K::Struct, 0, 9, 9, "Box[T any] struct{ v T }", std::nullopt},
           {"Set", K::Type, 0, 10, 10, "Set[T interface{ comparable }] map[T]bool",
            std::nullopt},
       }},
      {"grouped declarations: direct specs only",
       R"(package p

const (
	// A is first.
	A = iota
	B
)

var (
	hidden = 1
	alsoHidden int
)

var u, v = 1, 2

type (
	S struct{}
	// I is documented inside the group.
	I interface{}
	N int
)
)",
       {
           {"A", K::Constant, 0, 4, 4, "A = iota", "// A is first."},
           {"B", K::Constant, 0, 5, 5, "B", std::nullopt},
           {"u", K::Variable, 0, 13, 13, "u, v = 1, 2", std::nullopt},
           {"S", K::Struct, 0, 16, 16, "S struct{}", std::nullopt},
           {"I", K::Interface, 0, 18, 18, "I interface{}", "// I is documented inside the group."},
           {"N", K::Type, 0, 19, 19, "N int", std::nullopt},
       }},
      {"the comment above a declaration of one name documents that name",
       "package p\n\n// T is a type.\ntype T int\n\n// V is a value.\nvar V = 1\n\n// Group.\nconst (\n\tC = 1\n)\n",
       {
           {"T", K::Type, 0, 3, 3, "T int", "// T is a type."},
           {"V", K::Variable, 0, 6, 6, "V = 1", "// V is a value."},
           {"C", K::Constant, 0, 10, 10, "C = 1", std::nullopt},
       }},
      {"declarations inside function bodies",
       R"(package p

func F() {
	var local = 1
	const k = 2
	short := 3
	g := func() {
		var inner int
		_ = inner
	}
	type point struct{ x int }
	_, _, _ = local, short, g
}
)",
       {
           {"F", K::Function, 0, 2, 12,
            "func F() {\n\tvar local = 1\n\tconst k = 2\n\tshort := 3\n\tg := func() {\n\t\tvar "
            "inner int\n\t\t_ = inner\n\t}\n\ttype point struct{ x int }\n\t_, _, _ = local, "
            "short, g\n}",
            std::nullopt},
           {"local", K::Variable, 1, 3, 3, "local = 1", std::nullopt},
           {"k", K::Constant, 1, 4, 4, "k = 2", std::nullopt},
           {"inner", K::Variable, 1, 7, 7, "inner int", std::nullopt},
           {"point", K::Struct, 1, 10, 10, "point struct{ x int }", std::nullopt},
       }},
      {"generic functions and methods on generic receivers",
       R"(package p

func Map[T, U any](xs []T, f func(T) U) []U { return nil }
func (l *List[T]) Push(v T) {}
)",
       {
           {"Map", K::Function, 0, 2, 2,
            "func Map[T, U any](xs []T, f func(T) U) []U { return nil }", std::nullopt},
           {"Push", K::Method, 0, 3, 3, "func (l *List[T]) Push(v T) {}", std::nullopt},
       }},
  };
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::Go, c);
}

TEST(GoSymbols, EmptyAndPackageOnly) {
  for (std::string_view source : {"", "package main\n"}) {
    auto parsed = parse_source(source, LanguageId::Go);
    // The assertion must come before the symbols are read, since they are reached through the
    // result. If it fails, the test ends without trying the next source.
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->symbols.empty());
  }
}

}  // namespace
}  // namespace tessarin::parsing
