/*
 * Checks the lookup of references by name, from the kind word and the builtin type names that
 * steer it to the hits it returns. A plain name is looked up as it stands, hits in languages where
 * it is builtin are dropped, and hits of its import aliases follow; a name with a qualifier has to
 * equal the recorded qualified name. The head variant must return the front of that same list
 * together with the full count. Fixture projects cover parsed code, and indexes built by hand
 * cover stale entries and long lists.
 */
#include "live_index/relations/references.h"

#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include "queries_support.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using testing::fixture_index;
using testing::hit_places;
using Places = std::vector<std::string>;

// Words are matched exactly. An unknown one gives nullopt just as an absent one does, and nullopt
// means no filter, so a misspelt kind widens the search instead of emptying it.
TEST(ParseReferenceKindFilter, Words) {
  using K = parsing::ReferenceKind;
  EXPECT_EQ(parse_reference_kind_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_reference_kind_filter("call"), K::Call);
  EXPECT_EQ(parse_reference_kind_filter("import"), K::Import);
  EXPECT_EQ(parse_reference_kind_filter("type_usage"), K::TypeUsage);
  EXPECT_EQ(parse_reference_kind_filter("macro_use"), K::MacroUse);
  EXPECT_EQ(parse_reference_kind_filter("value_use"), K::ValueUse);
  for (const char* w : {"Call", "all", "implements", "", "call ", "CALL"})
    EXPECT_EQ(parse_reference_kind_filter(w), std::nullopt) << w;
}

TEST(IsPrimitiveTypeName, Lists) {
  // Certain single capitals count as type names even for Ruby, while others such as F or Q do not.
  // The longer names depend on the language: String is builtin in Rust and Java but not in Python.
  for (const char* c : {"A", "E", "K", "T", "V", "Z"}) {
    EXPECT_TRUE(is_primitive_type_name(c, LanguageId::Ruby)) << c;
  }
  for (const char* c : {"F", "G", "H", "I", "J", "L", "O", "Q", "a", ""}) {
    EXPECT_FALSE(is_primitive_type_name(c, LanguageId::Rust)) << c;
  }
  EXPECT_TRUE(is_primitive_type_name("String", LanguageId::Rust));
  EXPECT_TRUE(is_primitive_type_name("String", LanguageId::Java));
  EXPECT_FALSE(is_primitive_type_name("String", LanguageId::Python));
  EXPECT_TRUE(is_primitive_type_name("str", LanguageId::Python));
  EXPECT_FALSE(is_primitive_type_name("str", LanguageId::Go));
  EXPECT_TRUE(is_primitive_type_name("Omit", LanguageId::TypeScript));
  EXPECT_FALSE(is_primitive_type_name("Omit", LanguageId::JavaScript));
  EXPECT_TRUE(is_primitive_type_name("complex128", LanguageId::Go));
  EXPECT_TRUE(is_primitive_type_name("Character", LanguageId::Java));
  EXPECT_FALSE(is_primitive_type_name("int", LanguageId::Cpp));
  EXPECT_FALSE(is_primitive_type_name("bool ", LanguageId::Rust));
}

TEST(FindReferencesByName, ModesOverFixtures) {
  struct Case {
    const char* project;
    // A std::string, not a char pointer, so that one case can carry a NUL as its 13th byte. Cut at
    // the NUL it would read lexer::parse and find src/main.rs:7 instead of nothing.
    std::string name;
    std::optional<std::string> kind;
    Places want;
  };
  const std::vector<Case> cases = {
      // Plain mode.
      {"rust", "parse", {}, {"src/lexer.rs:27", "src/lexer.rs:34", "src/main.rs:7", "src/main.rs:8"}},
      {"rust", "parse", "call", {"src/lexer.rs:27", "src/lexer.rs:34", "src/main.rs:7", "src/main.rs:8"}},
      {"rust", "parse", "type_usage", {}},
      {"rust", "Display", {}, {"src/lexer.rs:19", "src/lexer.rs:19", "src/lexer.rs:3", "src/store/index.rs:15"}},
      {"rust", "Display", "import", {"src/lexer.rs:3"}},
      {"rust", "Display", "Import", {"src/lexer.rs:19", "src/lexer.rs:19", "src/lexer.rs:3", "src/store/index.rs:15"}},
      {"rust", "String", {}, {}},  // primitive in Rust
      {"rust", "Missing", {}, {}},
      {"rust", "", {}, {}},
      {"go", "string", {}, {}},
      {"go", "FileLoader", {}, {"main.go:9", "util/util.go:13", "util/util.go:9"}},
      {"java", "Double", {}, {}},
      {"java", "Circle", "call", {"src/app/Circle.java:17"}},
      {"typescript", "Widget", {}, {"src/ui/Button.tsx:1", "src/ui/Button.tsx:1", "src/ui/Widget.ts:1",
                                    "src/ui/index.ts:2", "src/ui/index.ts:2", "src/ui/index.ts:4"}},
      {"typescript", "Widget", "implements", {"src/ui/Button.tsx:1", "src/ui/Button.tsx:1", "src/ui/Widget.ts:1",
                                              "src/ui/index.ts:2", "src/ui/index.ts:2", "src/ui/index.ts:4"}},
      // Aliases: the imported name's hits, then those of every alias anywhere.
      // The aliased import names it too.
      {"python", "loader", {}, {"pkg/util.py:11", "pkg/util.py:16", "pkg/util.py:2"}},
      {"python", "ld", {}, {"pkg/util.py:11"}},  // an alias is not expanded backwards
      {"rust", "Index", "call", {}},
      // Qualified mode: the exact qualified name, never a suffix or the plain name.
      {"rust", "lexer::parse", {}, {"src/main.rs:7"}},
      {"rust", "crate::lexer::parse", {}, {"src/main.rs:8"}},
      {"rust", "crate::lexer::parse", "import", {}},
      {"rust", "std::fmt::Display", {}, {"src/lexer.rs:3"}},  // index.rs names it, qualified by Index
      {"rust", "fmt::Display", {}, {}},
      {"rust", "Idx::new", {}, {"src/lexer.rs:32"}},
      {"typescript", "\"./Widget\"", {}, {"src/ui/Button.tsx:1", "src/ui/index.ts:2"}},
      {"java", "java.util.List", {}, {"src/app/Circle.java:3"}},
      {"java", "util.List", {}, {}},
      {"rust", "::", {}, {}},
      {"rust", ".", {}, {}},
      {"rust", std::string("lexer::parse\0", 13), {}, {}},
      {"rust", std::string(1 << 20, ':'), {}, {}},
  };
  for (const Case& c : cases) {
    auto index = fixture_index(c.project);
    ASSERT_NE(index, nullptr) << c.project;
    std::optional<std::string_view> kind;
    if (c.kind) kind = *c.kind;
    const auto hits = find_references_by_name(*index, c.name, parse_reference_kind_filter(kind));
    // The name is shortened because one case is a megabyte of colons, which would flood a failure
    // message.
    EXPECT_EQ(hit_places(hits), c.want) << c.project << " " << c.name.substr(0, 40);
    for (const auto& h : hits) {
      // Addresses are compared, not text: a path with equal letters stored elsewhere would fail.
      EXPECT_EQ(h.path.data(), path_atom(*index, std::string(h.path)).data()) << "the path views the atom";
    }
  }
}

TEST(FindReferencesByName, PlainHitsComeBeforeAliasHits) {
  auto index = fixture_index("python");
  ASSERT_NE(index, nullptr);
  // hit_places sorts its result, so the order of the hits has to be checked on the raw list.
  const auto hits = find_references_by_name(*index, "loader", std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].reference->name, "loader");
  EXPECT_EQ(hits[1].reference->name, "loader");
  EXPECT_EQ(hits[2].reference->name, "ld");
}

// States the parser never makes: stale entries, many files with one alias,
// an alias equal to its target.
TEST(FindReferencesByName, AliasesOnceAndStaleEntries) {
  LiveIndex idx = new_empty_live_index();
  auto file = [](std::vector<std::string> refs, std::vector<std::pair<std::string, std::string>> aliases) {
    IndexedFile f;
    f.language = LanguageId::Python;
    for (auto& name : refs) {
      parsing::ReferenceRecord r;
      r.name = name;
      testkit::append_reference(f, r);
    }
    for (auto& [a, t] : aliases) f.import_aliases[a] = t;
    return f;
  };
  // Ten files declare the same alias, but np is followed once: 1 numpy hit from a.py plus 10 np
  // hits make 11. Following it once per declaring file would give 101, and the alias numpy to
  // itself must not bring the a.py hit in again.
  for (int i = 0; i < 10; ++i)
    add_file_derived_entries(idx, "m" + std::to_string(i) + ".py", file({"np"}, {{"np", "numpy"}, {"numpy", "numpy"}}));
  add_file_derived_entries(idx, "a.py", file({"numpy"}, {}));
  auto hits = find_references_by_name(idx, "numpy", std::nullopt);
  ASSERT_EQ(hits.size(), 11u);
  EXPECT_EQ(hits[0].path, "a.py");
  // An entry whose position is past the file's list, and one whose file is gone.
  LiveIndex stale = clone_live_index(idx);
  // Changing files directly leaves the name entries of m0.py and m1.py behind. Both have to be
  // skipped, so 11 hits become 9; np is still known as an alias through the other eight files.
  stale.files.set("m0.py", std::make_shared<const IndexedFile>(file({}, {})));
  stale.files.erase("m1.py");
  hits = find_references_by_name(stale, "numpy", std::nullopt);
  EXPECT_EQ(hits.size(), 9u);
  // Both lookup modes have to cope with an index without files, hence one plain and one qualified
  // name.
  EXPECT_TRUE(find_references_by_name(new_empty_live_index(), "numpy", std::nullopt).empty());
  EXPECT_TRUE(find_references_by_name(new_empty_live_index(), "a::b", std::nullopt).empty());
}

// A name used across many files, in three languages, under an alias too:
// the head stops early in a deep per-path map and still counts every hit.
TEST(FindReferencesByNameHead, WideListsStopEarlyAndCountAll) {
  LiveIndex idx = new_empty_live_index();
  const LanguageId languages[] = {LanguageId::Rust, LanguageId::Python, LanguageId::Java};
  // The 600 files fall evenly into three languages, 200 each, and hold two helper references
  // apiece, 1200 in all. Every 50th file adds one use of the alias h, 12 more, which gives the
  // 1212 expected at the end.
  for (int i = 0; i < 600; ++i) {
    IndexedFile f;
    f.language = languages[i % 3];
    for (const char* name : {"helper", "String", "helper"}) {
      parsing::ReferenceRecord r;
      r.name = name;
      r.line_start = static_cast<std::uint32_t>(f.references.size());
      testkit::append_reference(f, r);
    }
    if (i % 50 == 0) {
      parsing::ReferenceRecord r;
      r.name = "h";
      testkit::append_reference(f, r);
      f.import_aliases["h"] = "helper";
    }
    add_file_derived_entries(idx, "src/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".x", std::move(f));
  }
  for (const char* name : {"helper", "String", "h", "nothing"}) {
    const auto all = find_references_by_name(idx, name, std::nullopt);
    // For helper, 1199 and 1200 stop just before and right at the last plain hit, where the 12
    // alias hits would begin. 0 asks for the count alone, and 5000 is more than there is.
    for (std::size_t limit : {0u, 10u, 1199u, 1200u, 5000u}) {
      SCOPED_TRACE(std::string(name) + " limit " + std::to_string(limit));
      const ReferenceHitsHead head = find_references_by_name_head(idx, name, std::nullopt, limit);
      EXPECT_EQ(head.total, all.size());
      // The full lookup is the yardstick for the head. Taking the smaller of limit and size keeps
      // the end iterator inside the list.
      EXPECT_EQ(head.hits, std::vector<ReferenceHit>(all.begin(), all.begin() + std::min(limit, all.size())));
    }
  }
  // Builtin in Rust and Java only: the Python files' hits are the count.
  EXPECT_EQ(find_references_by_name_head(idx, "String", std::nullopt, 10).total, 200u);
  EXPECT_EQ(find_references_by_name_head(idx, "helper", std::nullopt, 10).total, 1212u);
}

}  // namespace
}  // namespace tessarin::live_index
