/*
 * Checks the lookup that answers which types implement a trait or base class, and which of those a
 * type has. One test queries indexes built from fixture projects in several languages. The others
 * build implements references by hand, feed them to an empty index through
 * add_file_derived_entries and only then query it. Answers are flattened to strings and compared
 * as whole lists, so order and duplicates count as much as content. A separate table pins the name
 * reduction by which differently written texts can meet.
 */
#include "live_index/relations/implementations.h"

#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include "queries_support.h"

namespace tessarin::live_index {
namespace {

using testing::fixture_index;

// "trait>type path:line" of each entry, in the answer's order.
std::vector<std::string> entries(const std::vector<ImplementationEntry>& list) {
  std::vector<std::string> out;
  // The trait's text is kept as recorded, so its own closing bracket may stand before the
  // separator: "HirDisplay<'db>" on Ty prints as "HirDisplay<'db>>Ty".
  for (const auto& e : list) out.push_back(e.trait_name + ">" + e.type_name + " " + e.path + ":" + std::to_string(e.line));
  return out;
}

TEST(FindImplementations, Directions) {
  struct Case {
    const char* project;
    std::string name;
    std::optional<std::string> direction;
    std::vector<std::string> want;
  };
  // Only the exact words "trait" and "type" narrow the search; an unset direction, "auto", "TRAIT"
  // and "types" look at both sides. Token shows the difference: "trait" finds nothing, while
  // "TRAIT" still finds its two implementations. An empty name gives an empty list.
  const std::vector<Case> cases = {
      {"rust", "Scan", "trait", {"Scan>Token src/lexer.rs:13"}},
      {"rust", "Scan", "type", {}},
      {"rust", "Token", "type", {"Display>Token src/lexer.rs:19", "Scan>Token src/lexer.rs:13"}},
      {"rust", "Token", "trait", {}},
      {"rust", "Token", {}, {"Display>Token src/lexer.rs:19", "Scan>Token src/lexer.rs:13"}},
      {"rust", "Token", "TRAIT", {"Display>Token src/lexer.rs:19", "Scan>Token src/lexer.rs:13"}},
      {"rust", "Token", "types", {"Display>Token src/lexer.rs:19", "Scan>Token src/lexer.rs:13"}},
      {"rust", "Display", "auto", {"Display>Token src/lexer.rs:19", "std::fmt::Display>Index src/store/index.rs:15"}},
      // A path qualifier is no part of the compared name, on either side.
      {"rust",
       "std::fmt::Display",
       "trait",
       {"Display>Token src/lexer.rs:19", "std::fmt::Display>Index src/store/index.rs:15"}},
      {"rust", "Index", {}, {"std::fmt::Display>Index src/store/index.rs:15"}},
      {"java", "Circle", "type", {"Base>Circle src/app/Circle.java:5", "Shape>Circle src/app/Circle.java:5"}},
      {"java", "Shape", {}, {"Shape>Circle src/app/Circle.java:5"}},
      {"typescript",
       "Button",
       "type",
       {"BaseWidget>Button src/ui/Button.tsx:7", "Clickable>Button src/ui/Button.tsx:7"}},
      {"typescript", "Clickable", "trait", {"Clickable>Button src/ui/Button.tsx:7"}},
      {"python", "Base", {}, {"Base>Config pkg/util.py:9"}},
      {"cpp", "Shape", "trait", {"Shape>Circle src/shape.hpp:11"}},
      {"go", "Loader", {}, {}},
      {"rust", "", {}, {}},
  };
  for (const Case& c : cases) {
    auto index = fixture_index(c.project);
    ASSERT_NE(index, nullptr);
    // The view borrows the string held in the case, which outlives the call; an unset direction
    // stays unset instead of becoming an empty word.
    std::optional<std::string_view> direction;
    if (c.direction) direction = *c.direction;
    EXPECT_EQ(entries(find_implementations(*index, c.name, direction)), c.want)
        << c.project << " " << c.name << " " << c.direction.value_or("-");
  }
}

TEST(ImplementedBaseName, Table) {
  // Generic arguments must not take part in the search for the last qualifier: "Map<a::B, c::D>"
  // gives "Map", not something cut after the inner "::". Reference marks, lifetimes, "mut" and
  // "dyn" go too, but "<>" stays whole, since cutting at its bracket would leave no name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Debug", "Debug"},
      {"fmt::Debug", "Debug"},
      {"std::fmt::Debug", "Debug"},
      {"HirDisplay<'db>", "HirDisplay"},
      {"Map<a::B, c::D>", "Map"},
      {"io::Cursor<Vec<u8>>", "Cursor"},
      {"Box<T>", "Box"},
      {"&'a mut Reader<'a>", "Reader"},
      {"&[u8]", "[u8]"},
      {"dyn Any", "Any"},
      {"org.springframework.context.ApplicationContextInitializer<C>", "ApplicationContextInitializer"},
      {"Ns.Other", "Other"},
      {"Base<int>", "Base"},
      {"", ""},
      {"<>", "<>"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(implemented_base_name(text), want) << text;
}

// An implements reference: `name` implemented by `type` on `line`.
parsing::ReferenceRecord impl(std::string name, std::optional<std::string> type, std::uint32_t line) {
  parsing::ReferenceRecord r;
  r.kind = parsing::ReferenceKind::Implements;
  r.name = std::move(name);
  r.qualified_name = std::move(type);
  r.line_start = r.line_end = line;
  return r;
}

// Implements texts as the parsers record them for generic, lifetime and
// qualified impls: all found by the plain name, from either side.
TEST(FindImplementations, GenericAndQualifiedTexts) {
  LiveIndex idx = new_empty_live_index();
  IndexedFile a;
  // HirDisplayExt guards against prefix matches: a query for HirDisplay must not return it. The
  // later query for Display, which expects nothing, does the same for suffixes.
  a.references = {
      impl("HirDisplay<'db>", "Ty", 0), impl("fmt::Debug", "Wrapper<'a, T>", 1),   impl("AsyncRead", "Box<T>", 2),
      impl("AsyncRead", "&[u8]", 3),    impl("io::AsyncRead", "io::Cursor<T>", 4), impl("Debug", "Ty", 5),
      impl("HirDisplayExt", "Ty", 6)};
  add_file_derived_entries(idx, "a.rs", a);
  IndexedFile j;
  // Second is recorded before First, yet First is expected ahead: entries sort by the full trait
  // text, and "A" comes before the "o" of "org.x".
  j.references = {impl("org.x.ApplicationContextInitializer<Ctx>", "Second", 6),
                  impl("ApplicationContextInitializer<Ctx>", "First", 5)};
  add_file_derived_entries(idx, "First.java", j);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"HirDisplay", {"HirDisplay<'db>>Ty a.rs:1"}},
      {"Debug", {"Debug>Ty a.rs:6", "fmt::Debug>Wrapper<'a, T> a.rs:2"}},
      {"fmt::Debug", {"Debug>Ty a.rs:6", "fmt::Debug>Wrapper<'a, T> a.rs:2"}},
      {"AsyncRead", {"AsyncRead>&[u8] a.rs:4", "AsyncRead>Box<T> a.rs:3", "io::AsyncRead>io::Cursor<T> a.rs:5"}},
      {"Cursor", {"io::AsyncRead>io::Cursor<T> a.rs:5"}},
      {"Wrapper", {"fmt::Debug>Wrapper<'a, T> a.rs:2"}},
      {"ApplicationContextInitializer",
       {"ApplicationContextInitializer<Ctx>>First First.java:6",
        "org.x.ApplicationContextInitializer<Ctx>>Second First.java:7"}},
      {"Display", {}},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(entries(find_implementations(idx, name, std::nullopt)), want) << name;
}

// Records the parser does not make: a type that names itself, a reference
// without the implementing type, and two places of one implementation.
TEST(FindImplementations, EachReferenceOnceAndSorted) {
  LiveIndex idx = new_empty_live_index();
  IndexedFile a;
  a.references = {impl("X", "X", 0), impl("X", std::nullopt, 1), impl("Zed", "X", 2), impl("X", "B", 3),
                  impl("X", "A", 4), impl("X", "A", 5)};
  // The copy of the first row differs only in its kind. X>X must still appear once, so a plain
  // type usage adds no entry.
  testkit::edit_references(a, [](auto& rows) {
    rows.push_back(rows[0]);
    rows.back().kind = parsing::ReferenceKind::TypeUsage;
  });
  add_file_derived_entries(idx, "a.rs", a);
  // X>X matches on both sides but is listed once, while the two X>A rows both stay because their
  // lines differ. The row without a type is left out.
  EXPECT_EQ(entries(find_implementations(idx, "X", std::nullopt)),
            (std::vector<std::string>{"X>A a.rs:5", "X>A a.rs:6", "X>B a.rs:4", "X>X a.rs:1", "Zed>X a.rs:3"}));
  EXPECT_EQ(entries(find_implementations(idx, "X", "trait")),
            (std::vector<std::string>{"X>A a.rs:5", "X>A a.rs:6", "X>B a.rs:4", "X>X a.rs:1"}));
  EXPECT_EQ(entries(find_implementations(idx, "X", "type")), (std::vector<std::string>{"X>X a.rs:1", "Zed>X a.rs:3"}));
  // The largest 32-bit line number: adding one must give 4294967296, not wrap to 0, so the entry's
  // line needs a wider type. T is absent from the earlier rows, so they cannot affect this answer.
  a.references = {impl("T", "U", 4294967295u)};
  add_file_derived_entries(idx, "a.rs", a);
  auto far = find_implementations(idx, "T", std::nullopt);
  // Stops the test before far[0] is read from an empty list.
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].line, 4294967296u);
}

}  // namespace
}  // namespace tessarin::live_index
