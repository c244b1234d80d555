// Siblings, and a file's dependents as text, compact text, DOT and Mermaid.
#include <gtest/gtest.h>

#include "tools/render/relations.h"

namespace tessarin::tools::render {
namespace {

using live_index::DependentReference;
using live_index::FileDependent;

// Reference lines count up from 1 and all share one kind. An empty name list gives a dependent
// with no references, which the formatters treat as a case of its own.
FileDependent dependent(std::string path, std::vector<std::string> names, std::string kind = "call") {
  FileDependent d;
  d.path = std::move(path);
  std::uint32_t line = 1;
  for (auto& n : names) d.references.push_back(DependentReference{n, kind, line++, "use " + n + ";"});
  return d;
}

TEST(Relations, NearbySiblings) {
  // Padding counts characters, not bytes: the three-character, five-byte second name gets one more
  // space than "load", so the range columns line up. The ranges are printed as given, with no
  // shift to one-based lines.
  EXPECT_EQ(format_nearby_siblings({{"load", "fn", 3, 9}, {"\xC3\xA9t\xC3\xA9", "struct", 10, 12}}, 0),
            "\nNearby siblings:\n  fn           load                           3-9\n"
            "  struct       \xC3\xA9t\xC3\xA9                            10-12");
  EXPECT_EQ(format_nearby_siblings({}, 4), "\nNearby siblings:\n  ... and 4 more siblings");
}

TEST(Relations, DependentsTextAndCompact) {
  std::vector<FileDependent> deps{dependent("src/a.rs", {"Foo", "Bar", "Baz"}), dependent("src/b.rs", {}),
                                  dependent("src/c.rs", {"Q"}, "import")};
  // The first limit caps files and the second caps references per file. src/a.rs shows two of its
  // three references and counts the third; src/b.rs has none and prints only its path.
  EXPECT_EQ(format_file_dependents(deps, "src/t.rs", {2, 2, 200}),
            "File-level dependency graph: 3 files depend on src/t.rs\n"
            "Need symbol-level callers/usages instead? Use find_references(name=\"<symbol>\", path=\"<file>\").\n\n"
            "src/a.rs\n  1: use Foo;   [call]\n  2: use Bar;   [call]\n  ... and 1 more references\n\n"
            "src/b.rs\n\n... and 1 more files");
  // A reference limit of 0 hides every reference but still counts them, so src/a.rs reports 3
  // more. A file without references gets no such line.
  EXPECT_EQ(format_file_dependents(deps, "src/t.rs", {10, 0, 0}),
            "File-level dependency graph: 3 files depend on src/t.rs\n"
            "Need symbol-level callers/usages instead? Use find_references(name=\"<symbol>\", path=\"<file>\").\n\n"
            "src/a.rs\n  ... and 3 more references\n\nsrc/b.rs\n\nsrc/c.rs\n  ... and 1 more references");
  EXPECT_EQ(format_file_dependents({}, "a\"b", {1, 1, 1}),
            "No file-level dependents found for \"a\"b\"\nTip: use find_references(name=\"<symbol>\", path=\"a\"b\") for "
            "symbol-level callers/usages.");
  // src/a.rs now mixes kinds: Foo and Baz are calls and Bar an import. The compact line names each
  // kind once, yet its count stays at 3 despite the reference limit of 2.
  deps[0].references[1].kind = "import";
  EXPECT_EQ(format_file_dependents_compact(deps, "src/t.rs", {UINT64_MAX, 2, 0}),
            "File-level dependency graph: 3 files depend on src/t.rs\n"
            "Need symbol-level callers/usages instead? Use find_references(name=\"<symbol>\", path=\"<file>\").\n"
            "  src/a.rs  (3 refs: call, import)\nsrc/b.rs\n  src/c.rs  (1 refs: import)");
  EXPECT_EQ(format_file_dependents_compact(deps, "src/t.rs", {1, 0, 0}),
            "File-level dependency graph: 3 files depend on src/t.rs\n"
            "Need symbol-level callers/usages instead? Use find_references(name=\"<symbol>\", path=\"<file>\").\n"
            "src/a.rs\n... and 2 more files");
}

TEST(Relations, Implementations) {
  using live_index::ImplementationEntry;
  // Headers follow runs of equal trait names in the given order, without sorting or merging, so T
  // appears twice around U. The last line number is 2^32, which a 32-bit field would turn into 0.
  std::vector<ImplementationEntry> e{{"T", "A", "a.rs", 3}, {"U", "B", "b.rs", 1}, {"T", "C", "c.rs", 4294967296}};
  EXPECT_EQ(format_implementations(e, "T", 20, 10),
            "3 implementation(s) found for \"T\"\n\ntrait/interface T:\n  A (a.rs:3)\n\ntrait/interface U:\n  B (b.rs:1)"
            "\n\ntrait/interface T:\n  C (c.rs:4294967296)");
  // The rows fit a cap equal to the product of the two limits: 1 x 2 shows two of the three
  // entries, and 0 x 10 shows none.
  EXPECT_EQ(format_implementations(e, "T", 1, 2),
            "3 implementation(s) found for \"T\"\n\ntrait/interface T:\n  A (a.rs:3)\n\ntrait/interface U:\n  B (b.rs:1)"
            "\n\n... and 1 more");
  EXPECT_EQ(format_implementations(e, "T", 0, 10), "3 implementation(s) found for \"T\"\n\n\n... and 3 more");
  // The product must saturate. Wrapped to 64 bits, UINT64_MAX times itself is 1, which would show
  // one entry and report two more.
  EXPECT_EQ(format_implementations(e, "T", UINT64_MAX, UINT64_MAX).find("more"), std::string::npos);
  EXPECT_EQ(format_implementations({}, "Q\"", 1, 1), "No implementations found for \"Q\"\"");
}

TEST(Relations, EdgeLabels) {
  // The number after the plus is total references minus the distinct names shown. Foo, Foo, Bar is
  // three references under two names, hence +1; a repeated name is counted there instead of being
  // printed again.
  EXPECT_EQ(dependent_edge_label(dependent("x", {"Foo", "Foo", "Bar"})), "Foo, Bar +1");
  EXPECT_EQ(dependent_edge_label(dependent("x", {"A", "B", "C", "A"})), "A, B, C +1");
  EXPECT_EQ(dependent_edge_label(dependent("x", {"A", "B", "C"})), "A, B, C");
  EXPECT_EQ(dependent_edge_label(dependent("x", {})), "0 refs");
}

TEST(Relations, DotGraph) {
  // Quotes and backslashes are escaped inside the DOT strings, since a bare quote would end the
  // node name early. The no-dependents message below is plain text rather than DOT, so it carries
  // the path unescaped.
  std::vector<FileDependent> deps{dependent("a\\b.rs", {"X"}), dependent("c.rs", {"Y", "Z"})};
  EXPECT_EQ(render_dependents_dot(deps, "t\"q.rs", 1),
            "digraph dependents {\n    rankdir=LR;\n    \"t\\\"q.rs\" [shape=box, style=bold];\n"
            "    \"a\\\\b.rs\" -> \"t\\\"q.rs\" [label=\"X\"];\n"
            "    \"... and 1 more\" -> \"t\\\"q.rs\" [style=dashed];\n}");
  EXPECT_EQ(render_dependents_dot({}, "t\"q.rs", 5), "No dependents found for \"t\"q.rs\"");
  EXPECT_EQ(render_dependents_dot(deps, "t", 0),
            "digraph dependents {\n    rankdir=LR;\n    \"t\" [shape=box, style=bold];\n"
            "    \"... and 2 more\" -> \"t\" [style=dashed];\n}");
}

TEST(Relations, MermaidIdsStayDistinct) {
  EXPECT_EQ(mermaid_node_id("src/a.rs"), "src_a_rs");
  // Letters and digits outside ASCII survive in an id. The slash, the invalid byte and the colon
  // each become one underscore.
  EXPECT_EQ(mermaid_node_id("\xC3\xA9/\xD9\xA3\xFF:"), "\xC3\xA9_\xD9\xA3__");
  std::vector<FileDependent> plain{dependent("src/a.rs", {"X"})};
  EXPECT_EQ(render_dependents_mermaid(plain, "src/t.rs", 5),
            "flowchart LR\n    src_t_rs[\"src/t.rs\"]\n    src_a_rs[\"src/a.rs\"] -->|\"X\"| src_t_rs");
  // 'a/b.rs' and 'a_b.rs' share an id; so do the target 'a.b' and a dependent 'a_b'.
  std::vector<FileDependent> clash{dependent("a/b.rs", {"X"}), dependent("a_b.rs", {"Y"}), dependent("a_b", {}),
                                   dependent("more", {})};
  // The target claims a_b first, so the dependent 'a_b' becomes a_b_2, and the second path to
  // reach a_b_rs becomes a_b_rs_2. The fourth dependent, itself called "more", lies past the limit
  // of 3 and is never drawn, so it does not reserve its id and the overflow node can use it.
  EXPECT_EQ(render_dependents_mermaid(clash, "a.b", 3),
            "flowchart LR\n    a_b[\"a.b\"]\n"
            "    a_b_rs[\"a/b.rs\"] -->|\"X\"| a_b\n"
            "    a_b_rs_2[\"a_b.rs\"] -->|\"Y\"| a_b\n"
            "    a_b_2[\"a_b\"] -->|\"0 refs\"| a_b\n"
            "    more[\"... and 1 more files\"] --> a_b");
  // The "more" node does not merge with a dependent whose id is "more".
  std::vector<FileDependent> named_more{dependent("more", {"M"}), dependent("z", {})};
  EXPECT_EQ(render_dependents_mermaid(named_more, "x", 1),
            "flowchart LR\n    x[\"x\"]\n    more[\"more\"] -->|\"M\"| x\n    more_2[\"... and 1 more files\"] --> x");
  EXPECT_EQ(render_dependents_mermaid({}, "x", 1), "No dependents found for \"x\"");
}

}  // namespace
}  // namespace tessarin::tools::render
