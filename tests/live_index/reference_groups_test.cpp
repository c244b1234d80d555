/*
 * Checks how a flat list of reference hits becomes groups per file, each hit widened to its own
 * line plus one neighbour on either side, with the match marked and labelled by its enclosing
 * symbol. Hits come from three sources: small trees written to a temporary directory and parsed,
 * the shared fixture projects, and an index filled by hand with records that point outside their
 * file. The totals describe the hits passed in, while the cap limits how many are widened.
 */
#include "live_index/relations/reference_groups.h"

#include <gtest/gtest.h>

#include "queries_support.h"

namespace tessarin::live_index {
namespace {

using testing::fixture_index;

// "N*text[label]" per line of one context, * marking the match.
std::vector<std::string> shown(const std::vector<ContextLine>& context) {
  std::vector<std::string> out;
  // The label brings its own two leading spaces, which is why the expected strings show them
  // although nothing is inserted here.
  for (const auto& l : context)
    out.push_back(std::to_string(l.line) + (l.is_match ? "*" : " ") + l.text + (l.enclosing ? *l.enclosing : ""));
  return out;
}

using Lines = std::vector<std::string>;

// A project written on the fly, so that odd contents go through the real extractors.
std::shared_ptr<const LiveIndex> load_tree(const testkit::TempDir& dir) {
  auto shared = load_project(dir.path());
  // The first dereference opens the load result and the second the shared index inside it, so a
  // failed load has to be caught before either.
  return shared ? load_live_index(**shared) : nullptr;
}

ReferencePointer ref_named(const IndexedFile& f, std::string_view name, std::size_t nth = 0) {
  for (std::size_t i = 0; i < f.references.size(); ++i) {
    // The name test comes first so that nth drops only on a match: nth 1 skips one go and returns
    // the second.
    if (f.references[i].name == name && nth-- == 0) return f.references.pointer(i);
  }
  return nullptr;
}

TEST(GroupReferencesByFile, WindowsAndLabels) {
  testkit::TempDir dir;
  dir.write("one.py", "load()");
  dir.write("crlf.py", "def load():\r\n    go()\r\n\r\ngo()\r\n");
  // Invalid bytes past the admission sample, which would call the file binary.
  std::string padding;
  for (int i = 0; i < 2000; ++i) padding += "x = 1\n";
  dir.write("bad.py", padding + "def f():\n    go('\xc3')\n");
  dir.write("last.py", "a = 1\nb = 2\ngo()");
  auto index = load_tree(dir);
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* path;
    const char* ref;
    std::size_t nth;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"one.py", "load", 0, {"1*load()"}},
      {"crlf.py", "go", 0, {"1 def load():", "2*    go()  [in fn load]", "3 "}},
      {"crlf.py", "go", 1, {"3 ", "4*go()"}},
      {"bad.py", "go", 0, {"2001 def f():", "2002*    go('\xef\xbf\xbd')  [in fn f]"}},
      {"last.py", "go", 0, {"2 b = 2", "3*go()"}},
  };
  for (const Case& c : cases) {
    const IndexedFile* f = index->file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    const ReferencePointer r = ref_named(*f, c.ref, c.nth);
    ASSERT_NE(r, nullptr) << c.path << " " << c.ref;
    const std::vector<ReferenceHit> hits = {{path_atom(*index, c.path), r}};
    const auto grouped = group_references_by_file(*index, hits, 10);
    ASSERT_EQ(grouped.groups.size(), 1u);
    EXPECT_EQ(grouped.groups[0].path, c.path);
    ASSERT_EQ(grouped.groups[0].hits.size(), 1u);
    EXPECT_EQ(shown(grouped.groups[0].hits[0]), c.want) << c.path;
  }
}

TEST(GroupReferencesByFile, CapTotalsAndOrder) {
  auto index = fixture_index("rust");
  ASSERT_NE(index, nullptr);
  const IndexedFile* lexer = index->file("src/lexer.rs");
  const IndexedFile* main_rs = index->file("src/main.rs");
  const IndexedFile* store = index->file("src/store/index.rs");
  const std::string_view lp = path_atom(*index, "src/lexer.rs"), mp = path_atom(*index, "src/main.rs"),
                         sp = path_atom(*index, "src/store/index.rs");
  // Five hits in three files, arriving out of path order.
  const std::vector<ReferenceHit> hits = {{sp, store->references.pointer(0)},
                                          {lp, lexer->references.pointer(5)},
                                          {lp, lexer->references.pointer(1)},
                                          {mp, main_rs->references.pointer(0)},
                                          {lp, lexer->references.pointer(1)}};
  struct Case {
    std::uint64_t cap;
    std::vector<std::pair<std::string, std::size_t>> groups;  // path, contexts
  };
  // The cap is spent in arrival order and the groups are then sorted by path. With a cap of 2 the
  // store hit and the first lexer hit are taken, yet the lexer group is listed first. A cap above
  // the five hits changes nothing.
  const std::vector<Case> cases = {
      {0, {}},
      {2, {{"src/lexer.rs", 1}, {"src/store/index.rs", 1}}},
      {5, {{"src/lexer.rs", 3}, {"src/main.rs", 1}, {"src/store/index.rs", 1}}},
      {1000000000, {{"src/lexer.rs", 3}, {"src/main.rs", 1}, {"src/store/index.rs", 1}}},
  };
  for (const Case& c : cases) {
    const auto g = group_references_by_file(*index, hits, c.cap);
    EXPECT_EQ(g.total_references, 5u);
    EXPECT_EQ(g.total_files, 3u);
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& group : g.groups) got.emplace_back(group.path, group.hits.size());
    EXPECT_EQ(got, c.groups) << "cap " << c.cap;
  }
  // Inside a group the arrival order holds, and equal hits get their own copies.
  const auto all = group_references_by_file(*index, hits, 5);
  const auto& lexer_group = all.groups[0].hits;
  // Element 1 is the match, because this window starts with the line before it.
  EXPECT_EQ(shown(lexer_group[0])[1], "13*impl Scan for Token {  [in impl impl Scan for Token]");
  EXPECT_EQ(shown(lexer_group[1]), shown(lexer_group[2]));
  EXPECT_EQ(shown(lexer_group[1])[1], "5*pub struct Token {  [in struct Token]");
  // Module-level references carry no label.
  EXPECT_EQ(shown(all.groups[1].hits[0]), (Lines{"3 ", "4*use crate::lexer::Scan;", "5 "}));
}

// Hits the parser never makes: files gone from the index, lines past the
// content, enclosing positions past the symbol list.
TEST(GroupReferencesByFile, OutOfRangeRecords) {
  LiveIndex idx = new_empty_live_index();
  IndexedFile f;
  f.content = "a\nb\nc";
  f.symbols.resize(1);
  f.symbols[0].name = "s";
  auto at = [](std::uint32_t line, std::optional<std::uint32_t> enclosing) {
    parsing::ReferenceRecord r;
    r.name = "x";
    r.line_start = r.line_end = line;
    r.enclosing_symbol = enclosing;
    return r;
  };
  f.references = {at(3, 0), at(4, 0), at(4294967295u, 0), at(1, 7), at(1, 0)};
  add_file_derived_entries(idx, "f.txt", f);
  IndexedFile empty;
  empty.references = {at(0, std::nullopt)};
  add_file_derived_entries(idx, "empty.txt", empty);
  const IndexedFile* held = idx.file("f.txt");
  const std::string_view p = path_atom(idx, "f.txt");
  // No indexed file can supply the record for gone.txt, so this local list holds it.
  const PackedReferences gone_records = {at(0, std::nullopt)};
  const std::vector<ReferenceHit> hits = {{"gone.txt", gone_records.pointer(0)},
                                          {p, held->references.pointer(0)},
                                          {p, held->references.pointer(1)},
                                          {p, held->references.pointer(2)},
                                          {p, held->references.pointer(3)},
                                          {p, held->references.pointer(4)},
                                          {path_atom(idx, "empty.txt"), idx.file("empty.txt")->references.pointer(0)}};
  const auto g = group_references_by_file(idx, hits, 6);
  // The totals still count the missing file: 7 hits in 3 files, though only 2 groups come out. The
  // cap of 6 is exactly enough for the other six hits. empty.txt keeps its hit as a context
  // without lines.
  EXPECT_EQ(g.total_references, 7u);
  EXPECT_EQ(g.total_files, 3u);
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[0].path, "empty.txt");
  EXPECT_EQ(g.groups[0].hits, (std::vector<std::vector<ContextLine>>{{}}));
  const auto& ctx = g.groups[1].hits;
  ASSERT_EQ(ctx.size(), 5u);  // the missing file used none of the cap
  EXPECT_EQ(shown(ctx[0]), (Lines{"3 c"}));
  EXPECT_EQ(shown(ctx[1]), Lines{});
  EXPECT_EQ(shown(ctx[2]), Lines{});
  EXPECT_EQ(shown(ctx[3]), (Lines{"1 a", "2*b", "3 c"}));
  EXPECT_EQ(shown(ctx[4]), (Lines{"1 a", "2*b  [in other s]", "3 c"}));
  // An empty index expands nothing.
  const auto none = group_references_by_file(new_empty_live_index(), hits, 6);
  EXPECT_TRUE(none.groups.empty());
  EXPECT_EQ(none.total_references, 7u);
}

TEST(FindNameReferences, GroupsTheNameHits) {
  auto index = fixture_index("python");
  ASSERT_NE(index, nullptr);
  const auto g = find_name_references(*index, "loader", std::nullopt, 20);
  // The three include the use of the alias ld, which is why the count exceeds the places that
  // spell out loader.
  EXPECT_EQ(g.total_references, 3u);
  EXPECT_EQ(g.total_files, 1u);
  ASSERT_EQ(g.groups.size(), 1u);
  EXPECT_EQ(g.groups[0].path, "pkg/util.py");
  // `from pkg import loader as ld` is its one import.
  const auto imports = find_name_references(*index, "loader", "import", 20);
  EXPECT_EQ(imports.total_references, 1u);
  EXPECT_EQ(imports.groups.size(), 1u);
}

}  // namespace
}  // namespace tessarin::live_index
