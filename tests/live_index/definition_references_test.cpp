/*
 * Checks how references to one chosen definition are gathered, filtered by kind, ordered, grouped
 * and capped, and which message comes back when the selector fails. Some tests load fixture
 * projects; others build small files by hand and register them with add_file_derived_entries
 * before asking. The resolvers return a variant holding either a message or a result, so the tests
 * check which one it is before going on. Records keep 0-based rows, while expected places and
 * messages use 1-based lines.
 */
#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include "live_index/relations/reference_groups.h"
#include "live_index/relations/references.h"
#include "live_index/version/disambiguation.h"
#include "queries_support.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using testing::fixture_index;

// "path:line" (1-based) in the result's own order.
std::vector<std::string> ordered_places(const std::vector<ReferenceHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::string(h.path) + ":" + std::to_string(h.reference->line_start + 1));
  return out;
}

// The want lists are compared in the result's own order, so each row pins the sorting as well as
// the membership. A filter that matches nothing gives an empty list, not a message.
TEST(CollectDefinitionReferences, FixtureTable) {
  struct Case {
    const char* project;
    std::string path, name;
    std::optional<std::string> kind_word;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // A free function: "t.parse()" is a method call on a receiver and stays out.
      {"rust", "src/lexer.rs", "parse", {}, {"src/lexer.rs:34", "src/main.rs:7", "src/main.rs:8"}},
      {"rust", "src/lexer.rs", "parse", "call", {"src/lexer.rs:34", "src/main.rs:7", "src/main.rs:8"}},
      {"rust", "src/lexer.rs", "parse", "type_usage", {}},
      {"rust", "src/main.rs", "main", {}, {}},
      // No module path in Java: only the own file and importers count.
      {"java", "src/app/Circle.java", "Circle", "call", {"src/app/Circle.java:17"}},
  };
  for (const Case& c : cases) {
    auto index = fixture_index(c.project);
    ASSERT_NE(index, nullptr);
    // The view points into c.kind_word, which outlives the call; an unset word means no filter.
    std::optional<std::string_view> kind;
    if (c.kind_word) kind = *c.kind_word;
    auto got = resolve_selector_in_file(*index, c.path, c.name, std::nullopt, std::nullopt,
                                        parse_reference_kind_filter(kind));
    ASSERT_TRUE(std::holds_alternative<std::vector<ReferenceHit>>(got)) << std::get<std::string>(got);
    const auto& hits = std::get<std::vector<ReferenceHit>>(got);
    EXPECT_EQ(ordered_places(hits), c.want) << c.path << " " << c.name;
    // Compares data pointers, not text: each hit's path must be the index's own stored string for
    // that file, so an equal copy would fail.
    for (const auto& h : hits) EXPECT_EQ(h.path.data(), path_atom(*index, std::string(h.path)).data());
  }
}

IndexedFile rust_file(std::string path, std::string content) {
  IndexedFile f;
  f.relative_path = std::move(path);
  f.language = LanguageId::Rust;
  f.content = std::move(content);
  return f;
}

ReferenceRecord call_at(std::string_view content, std::string_view needle, std::optional<std::string> qualified,
                        std::size_t nth = 0) {
  std::size_t at = content.find(needle);
  while (nth-- > 0) at = content.find(needle, at + 1);
  const std::size_t name_at = content.find("parse", at);
  return {.name = "parse",
          .qualified_name = std::move(qualified),
          .kind = ReferenceKind::Call,
          .byte_start = static_cast<std::uint32_t>(name_at),
          .byte_end = static_cast<std::uint32_t>(name_at + 5)};
}

// Qualified evidence without an import, the "." rule, duplicates across
// passes and records past the content.
TEST(CollectDefinitionReferences, EvidenceAndOddRecords) {
  LiveIndex index = new_empty_live_index();
  IndexedFile lexer = rust_file("src/lexer.rs", "fn parse() {}\nfn x() { a.parse(); parse(); }\n");
  lexer.symbols.push_back({.name = "parse", .kind = parsing::SymbolKind::Function});
  // The first record has a '.' right before its name, which marks a method call and rules it out
  // for a free function. The last one starts at byte 4000 of a far shorter text and ends before it
  // starts, yet it is expected among the hits.
  lexer.references = {call_at(lexer.content, "a.parse", std::nullopt), call_at(lexer.content, " parse()", std::nullopt),
                      {.name = "parse", .kind = ReferenceKind::Call, .byte_start = 4000, .byte_end = 3}};
  IndexedFile other = rust_file("src/other.rs", "fn y() { lexer::parse(); parse(); }\n");
  // With no import in this file, only the lexer:: qualifier ties a call to lexer.rs.
  other.references = {call_at(other.content, "lexer::parse", "lexer::parse"), call_at(other.content, " parse()", std::nullopt)};
  IndexedFile user = rust_file("src/user.rs", "use crate::lexer::parse;\nfn z() { parse(); }\n");
  // Bytes 4 to 23 cover crate::lexer::parse, the 19 bytes after "use ". This import is what lets
  // the unqualified call below count.
  user.references = {{.name = "parse", .qualified_name = "crate::lexer::parse", .kind = ReferenceKind::Import,
                      .byte_start = 4, .byte_end = 23},
                     call_at(user.content, " parse()", std::nullopt)};
  // Moves the call to row 1, so it prints as user.rs:2 and can be told from the import on row 0.
  testkit::edit_references(user, [](auto& rows) { rows[1].line_start = 1; });
  for (auto* f : {&lexer, &other, &user}) add_file_derived_entries(index, f->relative_path, *f);

  const IndexedFile& held = *index.file("src/lexer.rs");
  const auto hits = collect_definition_references(index, "src/lexer.rs", held, held.symbols[0], std::nullopt);
  // lexer.rs: the plain call and the record past the content; other.rs: only
  // the qualified call (it imports nothing); user.rs: its import and call, once each.
  EXPECT_EQ(ordered_places(hits), (std::vector<std::string>{"src/lexer.rs:1", "src/lexer.rs:1", "src/other.rs:1",
                                                            "src/user.rs:1", "src/user.rs:2"}));
  // Both lexer.rs hits print the same line, so the checks below tell them apart by byte offset.
  // The count has to hold before they index.
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].reference->byte_start, lexer.content.find(" parse()") + 1);
  EXPECT_EQ(hits[1].reference->byte_start, 4000u);
  EXPECT_EQ(hits[2].reference->qualified_name, "lexer::parse");
}

// Paths must match exactly: another letter case or a leading "./" counts as a missing file. The
// messages repeat the kind and line as they were asked for, up to the largest 32-bit line.
TEST(ResolveSelectorInFile, Messages) {
  auto index = fixture_index("rust");
  ASSERT_NE(index, nullptr);
  auto message = [&](const std::string& path, std::string_view name, std::optional<std::string_view> kind,
                     std::optional<std::uint32_t> line) {
    auto r = resolve_selector_in_file(*index, path, name, kind, line, std::nullopt);
    // "<hits>" stands for success, so one string comparison covers both sides of the variant.
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("<hits>");
  };
  EXPECT_EQ(message("src/Lexer.rs", "parse", {}, {}), "File not found: src/Lexer.rs");
  EXPECT_EQ(message("./src/lexer.rs", "parse", {}, {}), "File not found: ./src/lexer.rs");
  EXPECT_EQ(message("src/lexer.rs", "nothing", {}, 12u), "Symbol not found in src/lexer.rs: nothing at line 12");
  EXPECT_EQ(message("src/lexer.rs", "parse", "struct", {}), "Symbol not found in src/lexer.rs: struct parse");
  EXPECT_EQ(message("src/lexer.rs", "parse", {}, 4294967295u),
            "Symbol not found in src/lexer.rs: parse at line 4294967295");
  EXPECT_EQ(message("src/lexer.rs", "parse", {}, 25u), "<hits>");
}

TEST(ResolveSelectorInFile, AmbiguousListsOneBasedLines) {
  LiveIndex index = new_empty_live_index();
  IndexedFile f = rust_file("src/a.rs", "");
  f.symbols.push_back({.name = "dup", .kind = parsing::SymbolKind::Function, .line_start = 11});
  f.symbols.push_back({.name = "dup", .kind = parsing::SymbolKind::Function, .line_start = 39});
  add_file_derived_entries(index, "src/a.rs", f);
  auto r = resolve_selector_in_file(index, "src/a.rs", "dup", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r),
            "Ambiguous symbol selector for dup in src/a.rs; pass `symbol_line` to disambiguate. Candidates: 12, 40");
}

TEST(FindSelectorReferences, GroupsOrPassesTheMessage) {
  auto index = fixture_index("rust");
  ASSERT_NE(index, nullptr);
  auto missing = find_selector_references(*index, "src/nope.rs", "parse", {}, {}, {}, 10);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "File not found: src/nope.rs");

  auto found = find_selector_references(*index, "src/lexer.rs", "parse", "fn", {}, "call", 2);
  ASSERT_TRUE(std::holds_alternative<GroupedReferences>(found)) << std::get<std::string>(found);
  const auto& g = std::get<GroupedReferences>(found);
  // Totals are counted before the cap: three calls in two files, though only two hits are listed.
  EXPECT_EQ(g.total_references, 3u);
  EXPECT_EQ(g.total_files, 2u);
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[0].path, "src/lexer.rs");
  EXPECT_EQ(g.groups[1].path, "src/main.rs");
  EXPECT_EQ(g.groups[1].hits.size(), 1u);  // the cap of 2 stops at main.rs's first call
}

}  // namespace
}  // namespace tessarin::live_index
