/*
 * Runs small Kotlin sources through the shared table checker and pins the symbols the extractor
 * yields. One test fixes kinds, names, nesting depths and row spans; the other fixes which
 * comments become a symbol's doc text. Each table row pairs a raw-string source with the expected
 * symbols in the order they must come out, and expect_symbols does the parsing and comparing.
 */
#include <gtest/gtest.h>

#include "parsing/langs_misc_cases.h"

namespace tessarin::parsing {
namespace {

using testcases::SymbolCase;
using K = SymbolKind;

TEST(KotlinSymbols, KindsNamesAndDepths) {
  // Rows count from 0 and the source starts right after R"(, so a line break added there would
  // shift every expected row by one. In the second case `local` sits inside `open` inside `Box`,
  // which gives it depth 2.
  const SymbolCase cases[] = {
      {"class_declaration variants and objects",
       R"(interface Shape
enum class Color { RED }
class Box
data class Point(val x: Int)
object Registry
sealed interface Node
public enum class Level { LOW }
interface Action {
    fun run()
}
annotation class Marker
)",
       {{K::Interface, "Shape", 0, 0, 0},
        {K::Enum, "Color", 0, 1, 1},
        {K::Class, "Box", 0, 2, 2},
        {K::Class, "Point", 0, 3, 3},
        {K::Module, "Registry", 0, 4, 4},
        {K::Interface, "Node", 0, 5, 5},
        // The grammar keeps 'enum' out of the modifier list.
        {K::Enum, "Level", 0, 6, 6},
        {K::Interface, "Action", 0, 7, 9},
        {K::Function, "run", 1, 8, 8},
        {K::Class, "Marker", 0, 10, 10}}},
      {"members one level deeper; companions and properties yield nothing",
       R"(class Box {
    val size: Int = 0
    fun open() {
        fun local() {}
    }
    companion object {
        fun create(): Box = Box()
    }
    object Nested
    class Inner {
        fun deep() {}
    }
}
fun <T> T.describe(): String = toString()
)",
       {{K::Class, "Box", 0, 0, 12},
        {K::Function, "open", 1, 2, 4},
        {K::Function, "local", 2, 3, 3},
        // The companion is no symbol node: its members keep the class's depth + 1.
        {K::Function, "create", 1, 6, 6},
        {K::Module, "Nested", 1, 8, 8},
        {K::Class, "Inner", 1, 9, 11},
        {K::Function, "deep", 2, 10, 10},
        {K::Function, "describe", 0, 13, 13}}},
  };
  // A fatal check inside the helper returns only from the helper, so the remaining cases still
  // run.
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Kotlin, c);
}

TEST(KotlinSymbols, DocComments) {
  const SymbolCase cases[] = {
      {"only comments that begin with /** count",
       R"(/** Shape doc */
interface Shape
// line
fun a() {}
/* block */
fun b() {}
/**
 * Multi
 */
class C {
    /** Member */
    fun m() {}
}
/** Far */

object O
)",
       {{K::Interface, "Shape", 0, 1, 1, "/** Shape doc */"},
        {K::Function, "a", 0, 3, 3},
        {K::Function, "b", 0, 5, 5},
        {K::Class, "C", 0, 9, 12, "/**\n * Multi\n */"},
        {K::Function, "m", 1, 11, 11, "/** Member */"},
        {K::Module, "O", 0, 15, 15}}},
      {"a line comment between a doc comment and the symbol ends the search",
       R"(/** Doc */
// note
fun f() {}
)",
       {{K::Function, "f", 0, 2, 2}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Kotlin, c);
}

}  // namespace
}  // namespace tessarin::parsing
