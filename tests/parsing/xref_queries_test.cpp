/*
 * Compiles the tree-sitter queries behind reference extraction and pins their pattern counts, the
 * languages that have none, and the way a bad query is refused. Shipped queries are reached
 * through the lookup by language, while faulty ones are built directly as CompiledQuery; in both
 * cases a failure shows up as std::logic_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "parsing/languages/languages.h"
#include "parsing/xref/queries.h"

namespace tessarin::parsing {
namespace {

// A query that does not compile would make every file of its language fail,
// so each one is compiled here against the grammar that parses it.
TEST(XrefQueries, EveryQueryCompilesWithItsPatternCount) {
  const struct {
    LanguageId language;
    // Must be changed together with the query text: adding or dropping a pattern there breaks the
    // equality below.
    std::uint32_t patterns;
  } cases[] = {
      {LanguageId::Rust, 17},   {LanguageId::Python, 11}, {LanguageId::JavaScript, 5}, {LanguageId::TypeScript, 8},
      {LanguageId::Go, 4},      {LanguageId::Java, 6},   {LanguageId::C, 5},          {LanguageId::Cpp, 8},
      {LanguageId::CSharp, 13}, {LanguageId::Ruby, 6},   {LanguageId::Php, 6},        {LanguageId::Swift, 4},
      {LanguageId::Kotlin, 4},  {LanguageId::Dart, 3},   {LanguageId::Perl, 2},       {LanguageId::Elixir, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(language_name(c.language)));
    const xref::CompiledQuery* query = nullptr;
    try {
      query = xref::reference_query(c.language);
    } catch (const std::logic_error& e) {
      // Recorded without leaving the test, so one query that fails to compile does not hide the
      // state of the languages after it.
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->pattern_count(), c.patterns);
    // Compiled once: a second call hands back the same query.
    EXPECT_EQ(xref::reference_query(c.language), query);
  }
  EXPECT_EQ(xref::rust_const_def_query().pattern_count(), 2u);
  EXPECT_EQ(xref::rust_value_ident_query().pattern_count(), 1u);
  // Having no query is an ordinary answer, given as null and not as an exception, so callers have
  // to test the pointer.
  EXPECT_EQ(xref::reference_query(LanguageId::Html), nullptr);
  EXPECT_EQ(xref::reference_query(LanguageId::Css), nullptr);
  EXPECT_EQ(xref::reference_query(LanguageId::Scss), nullptr);
}

TEST(XrefQueries, CompileFailureNamesTheQueryAndThePlace) {
  try {
    // The leading newline is byte 0 and the first pattern fills bytes 1 to 17. After the newline
    // at 18 and the parenthesis at 19, the unknown name starts at byte 20, which is row 2, column
    // 1 when both count from zero.
    xref::CompiledQuery q(grammar_for_language(LanguageId::Rust), "\n(call_expression)\n(no_such_node) @x\n",
                          "valid test query");
    FAIL() << "compiled a query with an unknown node kind";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "valid test query: row 2, column 1, offset 20: invalid node type `no_such_node` (NodeType)");
  }
}

TEST(XrefQueries, OnlyTheMatchPredicateIsAccepted) {
  EXPECT_THROW(xref::CompiledQuery(grammar_for_language(LanguageId::Rust),
                                   "((identifier) @x (#eq? @x \"a\"))", "valid test query"),
               std::logic_error);
  // The predicate itself is a supported one here; its argument, a group that is never closed, is
  // what has to be refused while the query is built.
  EXPECT_THROW(xref::CompiledQuery(grammar_for_language(LanguageId::Rust),
                                   "((identifier) @x (#match? @x \"(\"))", "valid test query"),
               std::logic_error);
}

}  // namespace
}  // namespace tessarin::parsing
