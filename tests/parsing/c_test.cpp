/*
 * Parses small C sources and checks which symbols come out, with their nesting, lines, text and
 * attached documentation. The table test pairs each source with its full expected list and leaves
 * the comparison to the shared testkit helper, so a construct that should yield nothing is tested
 * by its absence from the list. A separate test calls the parser directly on a generated source
 * that would be too large for a table row.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

// After name and kind, the numbers are depth, first line and last line, with lines counted from 0.
// A typedef's text keeps its semicolon, while a struct's or enum's stops at the brace. A tagged
// struct inside a typedef is a second symbol one level below it, as with alias and tagged; an
// untagged one adds nothing. Unions, prototypes, variables and #define give no symbol, and of
// several typedef declarators just the first counts, so single_t is absent. A blank line or a
// plain // comment between documentation and function cuts the link. An #ifdef adds no depth.
TEST(CSymbols, Table) {
  const SymbolCase cases[] = {
      {"types: bodies count, uses and forward declarations do not",
       R"(/** A point. */
struct point { int x; int y; };
struct point origin;
struct opaque;
typedef struct { int w; } size2;
typedef struct tagged { int v; } alias;
typedef int (*callback)(int);
typedef unsigned long ulong;
union number { int i; float f; };
enum color { RED, GREEN = 2 };
enum color paint;
)",
       {
           {"point", K::Struct, 0, 1, 1, "struct point { int x; int y; }", "/** A point. */"},
           {"size2", K::Type, 0, 4, 4, "typedef struct { int w; } size2;", std::nullopt},
           {"alias", K::Type, 0, 5, 5, "typedef struct tagged { int v; } alias;", std::nullopt},
           {"tagged", K::Struct, 1, 5, 5, "struct tagged { int v; }", std::nullopt},
           {"callback", K::Type, 0, 6, 6, "typedef int (*callback)(int);", std::nullopt},
           {"ulong", K::Type, 0, 7, 7, "typedef unsigned long ulong;", std::nullopt},
           {"color", K::Enum, 0, 9, 9, "enum color { RED, GREEN = 2 }", std::nullopt},
           {"RED", K::Constant, 1, 9, 9, "RED", std::nullopt},
           {"GREEN", K::Constant, 1, 9, 9, "GREEN = 2", std::nullopt},
       }},
      {"a typedef is named by its declarator's identifier, never the aliased type",
       R"(typedef char *sds;
typedef sds (*sdstemplate_callback_t)(const sds variable, void *arg);
typedef sds (aux_value_getter)(void *node, sds s);
typedef const char *const *names_t[4], *single_t;
typedef struct dict { int n; } *dict_ref;
)",
       {
           {"sds", K::Type, 0, 0, 0, "typedef char *sds;", std::nullopt},
           {"sdstemplate_callback_t", K::Type, 0, 1, 1,
            "typedef sds (*sdstemplate_callback_t)(const sds variable, void *arg);", std::nullopt},
           {"aux_value_getter", K::Type, 0, 2, 2, "typedef sds (aux_value_getter)(void *node, sds s);",
            std::nullopt},
           {"names_t", K::Type, 0, 3, 3, "typedef const char *const *names_t[4], *single_t;",
            std::nullopt},
           {"dict_ref", K::Type, 0, 4, 4, "typedef struct dict { int n; } *dict_ref;", std::nullopt},
           {"dict", K::Struct, 1, 4, 4, "struct dict { int n; }", std::nullopt},
       }},
      {"function names come from the declarator, never a parameter",
       R"(int add(int a, int b) { return a + b; }
char *name_of(int id) { return 0; }
int (*handler_for(int sig))(int) { return 0; }
static const char **const table(void) { return 0; }
int prototype(int x);
int (*global_fp)(int);
)",
       {
           {"add", K::Function, 0, 0, 0, "int add(int a, int b) { return a + b; }",
            std::nullopt},
           {"name_of", K::Function, 0, 1, 1, "char *name_of(int id) { return 0; }",
            std::nullopt},
           {"handler_for", K::Function, 0, 2, 2, "int (*handler_for(int sig))(int) { return 0; }",
            std::nullopt},
           {"table", K::Function, 0, 3, 3,
            "static const char **const table(void) { return 0; }", std::nullopt},
       }},
      {"types inside a function body are one level deeper",
       R"(void run(void) {
  enum state { IDLE, BUSY };
  struct job { int id; };
}
)",
       {
           {"run", K::Function, 0, 0, 3,
            "void run(void) {\n  enum state { IDLE, BUSY };\n  struct job { int id; };\n}",
            std::nullopt},
           {"state", K::Enum, 1, 1, 1, "enum state { IDLE, BUSY }", std::nullopt},
           {"IDLE", K::Constant, 2, 1, 1, "IDLE", std::nullopt},
           {"BUSY", K::Constant, 2, 1, 1, "BUSY", std::nullopt},
           {"job", K::Struct, 1, 2, 2, "struct job { int id; }", std::nullopt},
       }},
      {"doc prefixes: ///, /** and /*! but not //!",
       R"(/// One.
/// Two.
void documented(void) {}
/*! Bang block. */
void banged(void) {}
/// Above the plain one.
// plain
void plain(void) {}
//! Not C documentation.
void inner_style(void) {}
/** Detached. */

void detached(void) {}
#define LIMIT 3
)",
       {
           {"documented", K::Function, 0, 2, 2, "void documented(void) {}",
            "/// One.\n/// Two."},
           {"banged", K::Function, 0, 4, 4, "void banged(void) {}", "/*! Bang block. */"},
           {"plain", K::Function, 0, 7, 7, "void plain(void) {}", std::nullopt},
           {"inner_style", K::Function, 0, 9, 9, "void inner_style(void) {}", std::nullopt},
           {"detached", K::Function, 0, 12, 12, "void detached(void) {}", std::nullopt},
       }},
      {"preprocessor blocks are walked through",
       R"(#ifdef FEATURE
struct flag { int on; };
#endif
)",
       {
           {"flag", K::Struct, 0, 1, 1, "struct flag { int on; }", std::nullopt},
       }},
  };
  // The language is given outright, since the sources are bare strings with no file name to tell
  // it from.
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::C, c);
}

// A pointer chain far deeper than the walk guard: the name is still found and
// nothing overflows.
TEST(CSymbols, DeepDeclaratorIsNamed) {
  // Each star wraps the rest in one more pointer declarator, so the identifier lies 20000 levels
  // below the function. A search for the name that recursed once per level could exhaust the stack
  // here.
  std::string source = "int " + std::string(20000, '*') + "deep(void) { return 0; }\n";
  auto parsed = parse_source(source, LanguageId::C);
  ASSERT_TRUE(parsed.ok());
  // Stops the test before symbols[0] is read from an empty list, and also shows that the long
  // chain adds no extra symbols.
  ASSERT_EQ(parsed->symbols.size(), 1u);
  EXPECT_EQ(parsed->symbols[0].name, "deep");
  EXPECT_EQ(parsed->symbols[0].kind, SymbolKind::Function);
}

}  // namespace
}  // namespace tessarin::parsing
