/*
 * Checks how a symbol's context bundle, its trace and its type dependencies are gathered from an
 * index built by hand. Each test fills a Project with files, symbols and references made by small
 * helpers, calls build once the files are complete, and then compares the answer with exact
 * expected lists. Rows in the input count from zero, while the lines reported for callers,
 * callees, impl blocks and siblings count from one.
 */
#include "live_index/relations/context_bundle.h"

#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include <deque>

#include <fmt/format.h>

#include "live_index/relations/symbol_trace.h"
#include "live_index/relations/type_dependencies.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using parsing::SymbolKind;
using parsing::SymbolRecord;

// Depth 0 means top level. The byte range keeps its default here, so a test that looks at a body
// or its size has to set the range itself.
SymbolRecord symbol(std::string name, SymbolKind kind, std::uint32_t first, std::uint32_t last,
                    std::uint32_t depth = 0) {
  return {.name = std::move(name), .kind = kind, .depth = depth, .line_start = first, .line_end = last};
}

// Row r gets the bytes from r * 10 to r * 10 + 4, so row 3 covers 30 to 34 and a reference on a
// later row also lies later in the file. Two references on one row share the same range.
ReferenceRecord ref(std::string name, ReferenceKind kind, std::uint32_t row,
                    std::optional<std::string> qualified = std::nullopt) {
  return {.name = std::move(name), .qualified_name = std::move(qualified), .kind = kind,
          .byte_start = row * 10, .byte_end = row * 10 + 4, .line_start = row, .line_end = row};
}

// Owns both the files and the index, so a Project must outlive the references that add and build
// hand out.
struct Project {
  LiveIndex index = new_empty_live_index();
  IndexedFile& add(std::string path, LanguageId language, std::string content = {}) {
    files.push_back({});
    IndexedFile& f = files.back();
    f.relative_path = std::move(path);
    f.language = language;
    f.content = std::move(content);
    return f;
  }
  // Call this last: the derived entries are made from the files as they are passed in here, so
  // symbols and references have to be in place by then.
  const LiveIndex& build() {
    for (auto& f : files) add_file_derived_entries(index, f.relative_path, f);
    return index;
  }
  // A deque keeps references to its elements valid while more are pushed at the end. The tests
  // rely on this: they go on filling geo and wide after adding further files, which a vector could
  // break by reallocating.
  std::deque<IndexedFile> files;
};

// A type definition whose body names `uses`, each on its own row.
void type_file(Project& p, const std::string& name, std::vector<std::string> uses) {
  IndexedFile& f = p.add("src/" + name + ".rs", LanguageId::Rust, std::string(200, ' '));
  f.symbols.push_back(symbol(name, SymbolKind::Struct, 0, 9));
  // Bytes 0 to 10 become the body shown for the dependency, ten spaces. The references start on
  // row 1 and have to stay within the struct's rows 0 to 9 to count as part of it.
  f.symbols.back().byte_end = 10;
  std::uint32_t row = 1;
  for (auto& u : uses) testkit::append_reference(f, ref(u, ReferenceKind::TypeUsage, row++));
}

// Returns a copy, because the outcome passed in is usually a temporary that is gone at the end of
// the statement. For any other outcome it records a failure and returns an empty bundle, so the
// test goes on and its later checks fail too.
ContextBundle found(const ContextBundleOutcome& o) {
  if (const auto* b = std::get_if<ContextBundle>(&o)) return *b;
  ADD_FAILURE() << "no bundle";
  return {};
}

TEST(ContextBundle, BodyStartsAtTheDocAndCountsPastTheContent) {
  Project p;
  IndexedFile& f = p.add("src/a.rs", LanguageId::Rust, "/// doc\nfn f() {}\n\xff");
  SymbolRecord s = symbol("f", SymbolKind::Function, 1, 1);
  s.byte_start = 8;
  s.byte_end = 17;
  s.doc_range = parsing::ByteRange{0, 7};
  // The content has 19 bytes, byte_end is 17 and the item range ends at 29. The body runs from the
  // start of the doc to the end of the item range, cut off where the content ends, but the byte
  // count stays 29 - 0 = 29.
  s.item_range = parsing::ByteRange{8, 29};
  f.symbols.push_back(s);
  const auto& b = found(build_context_bundle(p.build(), "src/a.rs", "f", std::nullopt, std::nullopt));
  // The lone 0xff is not valid UTF-8 and comes out as U+FFFD, which takes three bytes in place of
  // one.
  EXPECT_EQ(b.body, "/// doc\nfn f() {}\n\xef\xbf\xbd");
  EXPECT_EQ(b.byte_count, 29u);  // 10 past the 19 content bytes
  EXPECT_EQ(b.kind, "fn");
  EXPECT_EQ(b.line_start, 1u);
  EXPECT_TRUE(b.impl_blocks.empty());

  // A range whose end lies before its start gives no body and no count.
  Project q;
  IndexedFile& g = q.add("src/b.rs", LanguageId::Rust, "abc");
  g.symbols.push_back(symbol("g", SymbolKind::Function, 0, 0));
  g.symbols.back().byte_start = 50;
  g.symbols.back().byte_end = 2;
  const auto& c = found(build_context_bundle(q.build(), "src/b.rs", "g", std::nullopt, std::nullopt));
  EXPECT_EQ(c.body, "");
  EXPECT_EQ(c.byte_count, 0u);
}

TEST(ContextBundle, FailureOutcomes) {
  Project p;
  IndexedFile& f = p.add("src/a.py", LanguageId::Python);
  f.symbols = {symbol("x", SymbolKind::Function, 0, 0), symbol("x", SymbolKind::Function, 4, 4),
               symbol("y", SymbolKind::Variable, 6, 6)};
  const LiveIndex& index = p.build();
  // Paths are matched by case, so src/A.py does not find src/a.py.
  auto missing = build_context_bundle(index, "src/A.py", "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SelectorFileNotFound>(missing));
  EXPECT_EQ(std::get<SelectorFileNotFound>(missing).path, "src/A.py");
  auto ambiguous = build_context_bundle(index, "src/a.py", "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SelectorAmbiguous>(ambiguous));
  // The candidates are the first rows of both x symbols, still counted from zero.
  EXPECT_EQ(std::get<SelectorAmbiguous>(ambiguous).candidates, (std::vector<std::uint32_t>{0, 4}));
  auto none = build_context_bundle(index, "src/a.py", "z", std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SelectorSymbolNotFound>(none));
  EXPECT_EQ(std::get<SelectorSymbolNotFound>(none).symbol_names, (std::vector<std::string>{"x", "x", "y"}));
  auto trace = build_symbol_trace(index, "nope.py", "x", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SelectorFileNotFound>(trace));
}

TEST(ContextBundle, CallersAndCalleesAreCapped) {
  Project p;
  IndexedFile& lib = p.add("lib.py", LanguageId::Python, std::string(2000, ' '));
  lib.symbols = {symbol("load", SymbolKind::Function, 0, 0), symbol("big", SymbolKind::Function, 10, 60),
                 symbol("small", SymbolKind::Function, 70, 72)};
  // These 35 names on rows 11 to 45, called once each, are more than the 30 callee entries a
  // bundle holds.
  for (int i = 0; i < 35; ++i) testkit::append_reference(lib, ref(fmt::format("n{:02}", i), ReferenceKind::Call, 11 + i));
  testkit::append_reference(lib, ref("load", ReferenceKind::Call, 10, "lib.load"));  // first row counts
  testkit::append_reference(lib, ref("load", ReferenceKind::Call, 50, "other.load"));
  testkit::append_reference(lib, ref("load", ReferenceKind::Call, 60));  // last row counts
  testkit::append_reference(lib, ref("int", ReferenceKind::Call, 55));   // primitive
  testkit::append_reference(lib, ref("late", ReferenceKind::Call, 61));  // after the definition
  testkit::append_reference(lib, ref("alpha", ReferenceKind::Call, 71));
  testkit::append_reference(lib, ref("Zeta", ReferenceKind::Call, 72));
  IndexedFile& app = p.add("app.py", LanguageId::Python, std::string(2000, ' '));
  testkit::append_reference(app, ref("lib", ReferenceKind::Import, 0));
  for (std::uint32_t i = 1; i <= 25; ++i) testkit::append_reference(app, ref("load", ReferenceKind::Call, i));
  app.symbols.push_back(symbol("main", SymbolKind::Function, 0, 30));
  // rows[0] is the import, so rows[3] is the call on row 3 and turns up as entries[2] among the
  // callers. Index 9 points past app.py's single symbol, which must lead to a missing enclosing
  // text and not to a bad read.
  testkit::edit_references(app, [](std::vector<ReferenceRecord>& rows) {
    for (auto& r : rows) r.enclosing_symbol = 0;
    rows[3].enclosing_symbol = 9;  // out of range
  });
  const LiveIndex& index = p.build();

  const auto& load = found(build_context_bundle(index, "lib.py", "load", std::nullopt, std::nullopt));
  // app.py's 25 calls and lib.py's own three.
  EXPECT_EQ(load.callers.total, 28u);
  // Callers get one entry per call, so 28 - 20 = 8 calls are left out. Callees are grouped by name
  // first, and there the omitted number counts names: 36 - 30 = 6 for big.
  EXPECT_EQ(load.callers.omitted, 8u);
  EXPECT_EQ(load.callers.unique, 1u);
  ASSERT_EQ(load.callers.entries.size(), 20u);
  // In path order: app.py's calls fill the rows.
  EXPECT_EQ(load.callers.entries[0].name, "load");
  EXPECT_EQ(load.callers.entries[0].path, "app.py");
  EXPECT_EQ(load.callers.entries[0].line, 2u);
  EXPECT_EQ(load.callers.entries[0].enclosing, "in fn main");
  EXPECT_EQ(load.callers.entries[2].enclosing, std::nullopt);  // index out of range
  EXPECT_EQ(load.callers.entries[19].line, 21u);
  EXPECT_EQ(load.callers.entries[19].count, 1u);

  const auto& big = found(build_context_bundle(index, "lib.py", "big", std::nullopt, std::nullopt));
  EXPECT_EQ(big.callees.total, 38u);
  EXPECT_EQ(big.callees.unique, 36u);
  EXPECT_EQ(big.callees.omitted, 6u);
  ASSERT_EQ(big.callees.entries.size(), 30u);
  // The calls written as load, lib.load and other.load share the plain name load, so they fall
  // into one entry with count 3.
  EXPECT_EQ(big.callees.entries[0].name, "lib.load");  // the first call's qualified name
  EXPECT_EQ(big.callees.entries[0].count, 3u);
  EXPECT_EQ(big.callees.entries[0].line, 11u);
  EXPECT_EQ(big.callees.entries[1].name, "n00");
  EXPECT_EQ(big.callees.entries[29].name, "n28");

  const auto& small = found(build_context_bundle(index, "lib.py", "small", std::nullopt, std::nullopt));
  ASSERT_EQ(small.callees.entries.size(), 2u);
  // Both are called once, so the name decides: uppercase Z sorts before lowercase a, although
  // alpha is called on the earlier row.
  EXPECT_EQ(small.callees.entries[0].name, "Zeta");
  EXPECT_EQ(small.callees.entries[1].name, "alpha");
  EXPECT_EQ(small.callers.total, 0u);
}

TEST(TypeDependencies, DepthsCapAndBackReferences) {
  Project p;
  IndexedFile& user = p.add("src/user.rs", LanguageId::Rust, std::string(200, ' '));
  user.symbols.push_back(symbol("run", SymbolKind::Function, 0, 5));
  // Config is named twice but must be listed once. Neither Missing nor run, which is a function,
  // may show up among the dependencies.
  for (std::string n : {"Config", "Logger", "Config", "Missing", "run"})
    testkit::append_reference(user, ref(n, ReferenceKind::TypeUsage, 1));
  // Row 6 lies past run's last row 5, so Outside is no dependency of run although its definition
  // exists.
  testkit::append_reference(user, ref("Outside", ReferenceKind::TypeUsage, 6));
  // Config is reached at depth 0, Limits at 1 and Deep at 2; Deeper would come at depth 3, where
  // the walk no longer goes. String is left out even though a file here defines it.
  type_file(p, "Config", {"Limits", "String"});
  type_file(p, "Logger", {});
  type_file(p, "Limits", {"Deep"});
  type_file(p, "Deep", {"Deeper"});
  type_file(p, "Deeper", {});
  type_file(p, "Outside", {});
  type_file(p, "String", {});
  type_file(p, "Node", {"Edge"});
  type_file(p, "Edge", {"Node"});
  // A nested or out-of-range definition is passed over.
  IndexedFile& odd = p.add("src/odd.rs", LanguageId::Rust, "x");
  // Missing sits at depth 1, and this Logger claims 99 bytes of a one-byte file. The walk
  // therefore finds no Missing and takes Logger from src/Logger.rs.
  odd.symbols = {symbol("Missing", SymbolKind::Struct, 0, 0, 1), symbol("Logger", SymbolKind::Struct, 0, 0)};
  odd.symbols[1].byte_end = 99;
  IndexedFile& wide = p.add("src/wide.rs", LanguageId::Rust, std::string(200, ' '));
  wide.symbols.push_back(symbol("wide", SymbolKind::Function, 0, 5));
  for (int i = 0; i < 20; ++i) {
    const std::string n = fmt::format("T{:02}", i);
    testkit::append_reference(wide, ref(n, ReferenceKind::TypeUsage, 2));
    type_file(p, n, {});
  }
  const LiveIndex& index = p.build();

  auto summary = [](const std::vector<TypeDependency>& deps) {
    std::vector<std::string> out;
    for (const auto& d : deps) out.push_back(fmt::format("{}:{}:{}", d.name, d.depth, d.path));
    return out;
  };
  const auto& run = found(build_context_bundle(index, "src/user.rs", "run", std::nullopt, std::nullopt));
  EXPECT_EQ(summary(run.dependencies),
            (std::vector<std::string>{"Config:0:src/Config.rs", "Logger:0:src/Logger.rs", "Limits:1:src/Limits.rs",
                                      "Deep:2:src/Deep.rs"}));
  ASSERT_FALSE(run.dependencies.empty());
  EXPECT_EQ(run.dependencies[0].kind, "struct");
  EXPECT_EQ(run.dependencies[0].body, std::string(10, ' '));

  const auto& node = found(build_context_bundle(index, "src/Node.rs", "Node", std::nullopt, std::nullopt));
  // Node and Edge name each other. The starting type may come back once as a dependency, but Edge
  // is not listed a second time, and that ends the loop.
  EXPECT_EQ(summary(node.dependencies), (std::vector<std::string>{"Edge:0:src/Edge.rs", "Node:1:src/Node.rs"}));

  // Twenty types are on offer, so the check for exactly the cap works only while the cap is at
  // most 20.
  const IndexedFile& held = *index.file("src/wide.rs");
  EXPECT_EQ(walk_type_dependencies(index, held, held.symbols[0], "wide").size(), kMaxTypeDependencies);
}

TEST(ContextBundle, ImplBlocksOfAStructWithoutCallers) {
  Project p;
  IndexedFile& geo = p.add("src/geo.rs", LanguageId::Rust, std::string(100, ' '));
  geo.symbols = {symbol("Point", SymbolKind::Struct, 0, 2), symbol("impl Display for Point", SymbolKind::Impl, 9, 12),
                 symbol("impl Point", SymbolKind::Impl, 4, 8), symbol("impl Display for geo::Point", SymbolKind::Impl, 13, 14),
                 symbol("impl PointSet", SymbolKind::Impl, 15, 16), symbol("Line", SymbolKind::Struct, 20, 21),
                 symbol("helper", SymbolKind::Function, 22, 23)};
  IndexedFile& other = p.add("src/a.rs", LanguageId::Rust, std::string(100, ' '));
  other.symbols = {symbol("impl Point", SymbolKind::Impl, 30, 31), symbol("impl Line", SymbolKind::Impl, 1, 2),
                   symbol("impl helper", SymbolKind::Impl, 3, 4)};
  testkit::append_reference(geo, ref("Line", ReferenceKind::Call, 22));
  const LiveIndex& index = p.build();
  const auto& point = found(build_context_bundle(index, "src/geo.rs", "Point", std::nullopt, std::nullopt));
  std::vector<std::string> blocks;
  for (const auto& b : point.impl_blocks) blocks.push_back(fmt::format("{}:{}:{}", b.path, b.line, b.name));
  // The order is by path and then by line, not by the order of the symbols in the file. The type
  // name has to match exactly, so PointSet and geo::Point do not count.
  EXPECT_EQ(blocks, (std::vector<std::string>{"src/a.rs:31:impl Point", "src/geo.rs:5:impl Point",
                                              "src/geo.rs:10:impl Display for Point"}));
  // Line is called from helper, and a struct with callers gets no impl blocks, so the impl Line in
  // src/a.rs stays out. A function such as helper gets none either, even though an impl of that
  // name exists.
  EXPECT_TRUE(found(build_context_bundle(index, "src/geo.rs", "Line", std::nullopt, std::nullopt)).impl_blocks.empty());
  EXPECT_TRUE(found(build_context_bundle(index, "src/geo.rs", "helper", std::nullopt, std::nullopt)).impl_blocks.empty());
}

TEST(SymbolTrace, SectionWordsAndSiblings) {
  Project p;
  IndexedFile& f = p.add("shop.py", LanguageId::Python, std::string(100, ' '));
  f.symbols = {symbol("Cart", SymbolKind::Class, 0, 9), symbol("load", SymbolKind::Method, 1, 2, 1),
               symbol("save", SymbolKind::Method, 3, 4, 1), symbol("save", SymbolKind::Method, 5, 6, 1),
               symbol("Till", SymbolKind::Class, 10, 19), symbol("open", SymbolKind::Method, 11, 12, 1),
               symbol("main", SymbolKind::Function, 20, 21)};
  IndexedFile& user = p.add("app.py", LanguageId::Python, "import shop\n");
  testkit::append_reference(user, ref("shop", ReferenceKind::Import, 0));
  const LiveIndex& index = p.build();
  // Passing no sections asks for all of them, while an empty list asks for none, so the two must
  // not be mixed up.
  auto trace = [&](std::optional<std::vector<std::string>> sections, std::optional<std::string_view> kind = std::nullopt,
                   std::optional<std::uint32_t> line = std::nullopt, std::string_view name = "save") {
    auto o = build_symbol_trace(index, "shop.py", name, kind, line, sections);
    if (auto* t = std::get_if<SymbolTrace>(&o)) return *t;
    ADD_FAILURE() << "no trace";
    return SymbolTrace{};
  };
  auto names = [](const SymbolTrace& t) {
    std::vector<std::string> out;
    for (const auto& s : t.siblings) out.push_back(fmt::format("{} {} {}-{}", s.kind, s.name, s.line_start, s.line_end));
    return out;
  };
  // Two methods are called save, so the line is needed to single one out. The kind word is matched
  // without regard to case.
  const SymbolTrace all = trace(std::nullopt, "FN", 4);
  // Siblings share the depth, not the parent: open belongs to Till and is still listed. Neither
  // save appears, not even the one that was not selected.
  EXPECT_EQ(names(all), (std::vector<std::string>{"fn load 2-3", "fn open 12-13"}));
  ASSERT_EQ(all.dependents.size(), 1u);
  EXPECT_EQ(all.dependents[0].path, "app.py");
  EXPECT_EQ(all.git_activity, nullptr);
  EXPECT_EQ(all.bundle.path, "shop.py");

  const SymbolTrace only = trace(std::vector<std::string>{"Siblings"}, std::nullopt, 4);
  EXPECT_EQ(names(only), (std::vector<std::string>{"fn load 2-3", "fn open 12-13"}));
  EXPECT_TRUE(only.dependents.empty());
  // Section words are compared whole, so sibling does not select the siblings, and git fills none
  // of these three lists.
  for (auto sections : {std::vector<std::string>{"git"}, std::vector<std::string>{}, std::vector<std::string>{"sibling"}}) {
    const SymbolTrace none = trace(sections, std::nullopt, 4);
    EXPECT_TRUE(none.siblings.empty() && none.dependents.empty() && none.implementations.empty());
  }
  // A top-level function: the other top-level symbols.
  EXPECT_EQ(names(trace(std::vector<std::string>{"SIBLINGS"}, std::nullopt, std::nullopt, "main")),
            (std::vector<std::string>{"class Cart 1-10", "class Till 11-20"}));
}

}  // namespace
}  // namespace tessarin::live_index
