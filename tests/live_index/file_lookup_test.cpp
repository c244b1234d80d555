/*
 * Checks how a file is found in an index and how its symbols are listed for display. get_file
 * compares the path byte for byte, resolve_file_selector also accepts a prefix and takes the
 * shortest match, and normalize_index_path is the separate step that brings a typed path into the
 * stored form. The remaining tests cover the sorted path list with its load time, and a cursor
 * that walks the symbols of one depth.
 */
#include "live_index/version/file_lookup.h"

#include <gtest/gtest.h>

namespace tessarin::live_index {
namespace {

IndexedFile plain_file(std::vector<parsing::SymbolRecord> symbols = {}) {
  IndexedFile f;
  f.symbols = std::move(symbols);
  return f;
}

LiveIndex index_of(const std::vector<std::string>& paths) {
  LiveIndex idx = new_empty_live_index();
  // plain_file leaves relative_path empty, yet the tests read the path back from the record, so
  // add_file_derived_entries has to fill it in from the key.
  for (const auto& p : paths) add_file_derived_entries(idx, p, plain_file());
  return idx;
}

TEST(GetFile, ExactBytesOnly) {
  const LiveIndex idx = index_of({"src/main.rs", "Src/Lib.rs"});
  auto f = get_file(idx, "src/main.rs");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->relative_path, "src/main.rs");
  // Each entry is a near miss: other separators, a leading "./", other case, a trailing slash.
  // get_file does no normalizing, so all of them must fail.
  for (const char* miss : {"src\\main.rs", "./src/main.rs", "SRC/main.rs", "src/lib.rs", "", "src/main.rs/"})
    EXPECT_EQ(get_file(idx, miss), nullptr) << miss;
  EXPECT_EQ(get_file(new_empty_live_index(), "a"), nullptr);
}

TEST(GetFile, OutlivesTheVersion) {
  std::shared_ptr<const IndexedFile> held;
  {
    LiveIndex idx = index_of({"a.rs"});
    held = get_file(idx, "a.rs");
    // The entry is removed and then the index itself goes out of scope; the shared pointer alone
    // keeps the record alive.
    remove_path_entries(idx, "a.rs");
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->relative_path, "a.rs");
}

TEST(ResolveFileSelector, PrefixChoice) {
  const LiveIndex idx = index_of({"src/main.rs", "src/lib.rs", "src/cli/args.rs", "src", "test/a.rs", "test/b.rs"});
  auto path_of = [&](const FileSelector& s) {
    auto f = resolve_file_selector(idx, s);
    return f ? f->relative_path : std::string("<none>");
  };
  EXPECT_EQ(path_of(std::monostate{}), "<none>");
  EXPECT_EQ(path_of(ExactPath{"src/lib.rs"}), "src/lib.rs");
  EXPECT_EQ(path_of(ExactPath{"src/"}), "<none>");
  // Three paths start with "src/", with 11, 10 and 15 characters, and the shortest wins. The entry
  // "src" has no slash and does not match.
  EXPECT_EQ(path_of(PathPrefix{"src/"}), "src/lib.rs");
  EXPECT_EQ(path_of(PathPrefix{"src/m"}), "src/main.rs");
  EXPECT_EQ(path_of(PathPrefix{"src"}), "src");  // an indexed path is its own shortest match
  EXPECT_EQ(path_of(PathPrefix{"src/cli/args.rs.bak"}), "<none>");
  EXPECT_EQ(path_of(PathPrefix{"nope"}), "<none>");
  // Both paths have nine characters, and the choice between equals is left open.
  const std::string tie = path_of(PathPrefix{"test/"});
  EXPECT_TRUE(tie == "test/a.rs" || tie == "test/b.rs") << tie;
  EXPECT_EQ(path_of(PathPrefix{""}).size(), 3u);  // "src"
}

TEST(SortPathsByLength, StableShortestFirst) {
  std::vector<std::string> paths = {"bbb", "a", "ccc", "dd", "aaa", ""};
  sort_paths_by_length(paths);
  // The three-letter paths keep their input order, so "aaa" stays last and is not moved up by the
  // alphabet.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "dd", "bbb", "ccc", "aaa"}));
}

TEST(NormalizeIndexPath, Table) {
  // The expected values fix the order of the steps: trim white space, Unicode spaces included,
  // turn backslashes into slashes, drop each leading "./", then strip slashes at both ends. So
  // ".//a" becomes "/a" and then "a", while "/./src/a" keeps its "./", which only comes to the
  // front in the last step. Inner "//" and ".." stay as they are, and so does case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" .\\src\\lib.rs \t", "src/lib.rs"},
      {"/", ""},
      {"src/", "src"},
      {"././src/a", "src/a"},
      {"./", ""},
      {"\\", ""},
      {".//a", "a"},
      {"/./src/a", "./src/a"},
      {"//a//b//", "a//b"},
      {"../x/../y", "../x/../y"},
      {"C:\\Src\\A.rs", "C:/Src/A.rs"},
      {"\u00a0src/a\u3000", "src/a"},
      {"", ""},
      {".", "."},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_index_path(in), want) << in;
}

TEST(IndexedPathsSnapshot, SortedWithUnixTime) {
  LiveIndex idx = index_of({"b", "a/b", "a", "B", "ab"});
  idx.updated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999));
  const auto snap = indexed_paths_snapshot(idx);
  // Plain byte order: capital "B" comes before "a", and "a/b" before "ab" because '/' is lower
  // than 'b'.
  EXPECT_EQ(snap.paths, (std::vector<std::string>{"B", "a", "a/b", "ab", "b"}));
  // The 999 milliseconds are dropped, not rounded up.
  EXPECT_EQ(snap.loaded_at_unix, 1700000000u);

  LiveIndex empty = new_empty_live_index();
  empty.updated_at = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  const auto none = indexed_paths_snapshot(empty);
  EXPECT_TRUE(none.paths.empty());
  // The result is unsigned, so a time before 1970 is held at 0 and does not wrap to a huge number.
  EXPECT_EQ(none.loaded_at_unix, 0u);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), 0u);
}

TEST(SymbolsAtDepth, CursorAndLineSort) {
  auto s = [](std::string name, parsing::SymbolKind kind, std::uint32_t depth, std::uint32_t a, std::uint32_t b) {
    parsing::SymbolRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.depth = depth;
    r.line_start = a;
    r.line_end = b;
    return r;
  };
  using K = parsing::SymbolKind;
  const std::vector<parsing::SymbolRecord> symbols = {
      s("Z", K::Struct, 0, 9, 12), s("m", K::Method, 1, 10, 11), s("A", K::Enum, 0, 0, 2),
      s("big", K::Constant, 0, 4294967295u, 4294967295u), s("B", K::Trait, 0, 0, 1)};
  // The cursor keeps its place between calls, so the loop yields the four symbols of depth 0 in
  // list order and leaves out "m".
  SymbolDepthCursor cursor{symbols};
  std::vector<SymbolAtDepth> rows;
  while (auto row = next_symbol_at_depth(cursor, 0)) rows.push_back(*row);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "Z");
  EXPECT_EQ(rows[0].kind, "struct");
  // Records count lines from 0 and rows from 1, so 9 and 12 become 10 and 13.
  EXPECT_EQ(rows[0].line_start, 10u);
  EXPECT_EQ(rows[0].line_end, 13u);
  EXPECT_EQ(rows[2].line_start, 4294967296u);  // no wrap
  EXPECT_FALSE(next_symbol_at_depth(cursor, 0));
  sort_by_line(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "Z", "big"}));  // A and B keep their order

  // The first cursor is used up, so another depth needs a fresh one.
  SymbolDepthCursor deeper{symbols};
  auto m = next_symbol_at_depth(deeper, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "fn");
  EXPECT_FALSE(next_symbol_at_depth(deeper, 1));
}

}  // namespace
}  // namespace tessarin::live_index
