/*
 * Checks which symbols the parser reports for C++ source, and under which names. The table test
 * passes each source with its expected rows to the shared helper expect_symbols. The two tests
 * after it call parse_source directly, because they look at names alone: the first requires only
 * that a name is not empty and holds no line break, the second gives the exact joined name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

TEST(CppSymbols, Table) {
  const SymbolCase cases[] = {
      {"member functions in and out of their class",
       R"(class Widget;
class Widget {
 public:
  ~Widget() {}
  void resize(int w) { width = w; }
  bool operator==(const Widget& o) const { return true; }
  auto size() const -> decltype(width) { return width; }
  operator bool() const { return true; }
  int width;
};
void Widget::draw() const {}
Widget::Gadget::~Gadget() {}
)",
       {
           {"Widget", K::Class, 0, 1, 9,
            "class Widget {\n public:\n  ~Widget() {}\n  void resize(int w) { width = w; }\n  "
            "bool operator==(const Widget& o) const { return true; }\n  auto size() const -> "
            "decltype(width) { return width; }\n  operator bool() const { return true; }\n  int "
            "width;\n}",
            std::nullopt},
           {"~Widget", K::Function, 1, 3, 3, "~Widget() {}", std::nullopt},
           {"resize", K::Function, 1, 4, 4, "void resize(int w) { width = w; }", std::nullopt},
           {"operator==", K::Function, 1, 5, 5,
            "bool operator==(const Widget& o) const { return true; }", std::nullopt},
           {"size", K::Function, 1, 6, 6, "auto size() const -> decltype(width) { return width; }",
            std::nullopt},
           {"Widget::draw", K::Function, 0, 10, 10, "void Widget::draw() const {}", std::nullopt},
           {"Widget::Gadget::~Gadget", K::Function, 0, 11, 11, "Widget::Gadget::~Gadget() {}",
            std::nullopt},
       }},
      {"namespaces, templates, enums, typedefs, linkage blocks",
       R"(namespace {
void helper() {}
}
namespace app {
template <typename T>
class Box {
  T value;
};
template <typename T> T identity(T v) { return v; }
enum class Mode { Fast, Slow };
struct Pair { int a; };
typedef Box<int> IntBox;
union Raw { int i; };
}
extern "C" int c_entry() { return 0; }
int& counter() { static int n; return n; }
)",
       {
           {"helper", K::Function, 1, 1, 1, "void helper() {}", std::nullopt},
           {"app", K::Module, 0, 3, 13,
            "namespace app {\ntemplate <typename T>\nclass Box {\n  T value;\n};\ntemplate "
            "<typename T> T identity(T v) { return v; }\nenum class Mode { Fast, Slow };\nstruct "
            "Pair { int a; };\ntypedef Box<int> IntBox;\nunion Raw { int i; };\n}",
            std::nullopt},
           // A template's item is the whole template declaration.
           {"Box", K::Class, 1, 4, 7, "template <typename T>\nclass Box {\n  T value;\n}", std::nullopt},
           {"identity", K::Function, 1, 8, 8, "template <typename T> T identity(T v) { return v; }", std::nullopt},
           {"Mode", K::Enum, 1, 9, 9, "enum class Mode { Fast, Slow }", std::nullopt},
           {"Fast", K::Constant, 2, 9, 9, "Fast", std::nullopt},
           {"Slow", K::Constant, 2, 9, 9, "Slow", std::nullopt},
           {"Pair", K::Struct, 1, 10, 10, "struct Pair { int a; }", std::nullopt},
           {"IntBox", K::Type, 1, 11, 11, "typedef Box<int> IntBox;", std::nullopt},
           {"c_entry", K::Function, 0, 14, 14, "int c_entry() { return 0; }", std::nullopt},
           {"counter", K::Function, 0, 15, 15, "int& counter() { static int n; return n; }",
            std::nullopt},
       }},
      {"doc prefixes include //!",
       R"(//! Inner style counts here.
void banged() {}
/// One.
/// Two.
class Documented {};
// plain
void plain() {}
/*! Bang block. */
namespace ns {}
)",
       {
           {"banged", K::Function, 0, 1, 1, "void banged() {}", "//! Inner style counts here."},
           {"Documented", K::Class, 0, 4, 4, "class Documented {}", "/// One.\n/// Two."},
           {"plain", K::Function, 0, 6, 6, "void plain() {}", std::nullopt},
           {"ns", K::Module, 0, 8, 8, "namespace ns {}", "/*! Bang block. */"},
       }},
      {"no function is named after a parameter",
       R"(void (*signal_for(int sig))(int) { return nullptr; }
struct Table { int (*lookup(int key))(int) { return nullptr; } };
)",
       {
           {"signal_for", K::Function, 0, 0, 0,
            "void (*signal_for(int sig))(int) { return nullptr; }", std::nullopt},
           {"Table", K::Struct, 0, 1, 1,
            "struct Table { int (*lookup(int key))(int) { return nullptr; } }", std::nullopt},
           {"lookup", K::Function, 1, 1, 1, "int (*lookup(int key))(int) { return nullptr; }",
            std::nullopt},
       }},
  };
  // The loop passes every case to the helper with the same language, so a new case needs nothing
  // but an entry in the table.
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::Cpp, c);
}

// Declarators that span lines (a qualified name broken after "::", a
// macro read as part of the name): every name is one line, never empty.
TEST(CppSymbols, NamesHoldNoLineBreak) {
  // The breaks fall in different places: after "::" with a bare line feed, between a macro, the
  // return type and the function name, and after "::" with a carriage return and line feed. For
  // the macro source no particular name is demanded, since the macro may be read as part of the
  // name.
  const std::string sources[] = {
      "int outer::\ninner() { return 0; }\n",
      "FASTFLOAT_CONSTEXPR20\ninline bool\nfastfloat_strncasecmp(const char *a,\n    const char *b) { return a == b; }\n",
      "template <typename T> T\nns::\r\nvalue_of(T v) { return v; }\n",
  };
  for (const std::string& source : sources) {
    auto parsed = parse_source(source, LanguageId::Cpp);
    ASSERT_TRUE(parsed.ok()) << source;
    // Without this check a source that yields no symbols would pass, as the loop below would have
    // nothing to test.
    EXPECT_FALSE(parsed->symbols.empty()) << source;
    for (const auto& s : parsed->symbols) {
      EXPECT_FALSE(s.name.str().empty()) << source;
      // find_first_of looks for either character, so a lone carriage return left over from a CRLF
      // break is caught too.
      EXPECT_EQ(s.name.str().find_first_of("\r\n"), std::string::npos) << source << " -> " << s.name.str();
    }
  }
}

// A qualified name broken at its "::" keeps the member it names: the lines
// join there, while any other line break still ends the name.
TEST(CppSymbols, AQualifiedNameBrokenAtItsScopeIsJoined) {
  struct Case {
    const char* source;
    const char* name;
  };
  // Joining drops the break together with the blanks around it, on either side of "::": "Host<A,
  // B>::", two blanks, a break and an indented Host give Host<A, B>::Host. Blanks inside the
  // template arguments stay. A break after the return type adds nothing to the name, as in the
  // set_remainder case, and a name may be broken more than once, as in a::b::c.
  const Case cases[] = {
      {"int outer::\ninner() { return 0; }\n", "outer::inner"},
      {"template <typename T> T\nns::\r\nvalue_of(T v) { return v; }\n", "ns::value_of"},
      {"void\nBlockOffsetArray::\nset_remainder(int start,\n    int end) {\n}\n",
       "BlockOffsetArray::set_remainder"},
      {"template <class A, class B>\nHost<A, B>::  \n  Host(int x) : base(x) {}\n", "Host<A, B>::Host"},
      {"void Outer\n    ::inner() {}\n", "Outer::inner"},
      {"void a::\n  b::\n  c() {}\n", "a::b::c"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_source(c.source, LanguageId::Cpp);
    ASSERT_TRUE(parsed.ok()) << c.source;
    std::vector<std::string> names;
    for (const auto& s : parsed->symbols) names.push_back(s.name.str());
    // Comparing the whole list also requires that the source yields exactly one symbol, so a name
    // split into two symbols would fail.
    EXPECT_EQ(names, std::vector<std::string>{c.name}) << c.source;
  }
}

}  // namespace
}  // namespace tessarin::parsing
