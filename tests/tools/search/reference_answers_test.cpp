// The pure pieces of a references answer: the qualified-usage merge, the
// two renderers and the provenance values.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/search/reference_answers.h"

#include "live_index/queries_support.h"

namespace tessarin::tools::search_tools {
namespace {

using live_index::ContextLine;
using live_index::GroupedReferences;
using live_index::ReferenceGroup;

// A hit of one match line (with context lines before and after when asked).
std::vector<ContextLine> hit(std::uint64_t line, std::optional<std::string> label = std::nullopt, bool context = false) {
  std::vector<ContextLine> h;
  // A context line is an ordinary row whose match flag is false. With context the match sits at
  // index 1 of the hit and not at 0, which the rendering test relies on.
  if (context) h.push_back({"before", line - 1, false, std::nullopt});
  h.push_back({fmt::format("text {}", line), line, true, std::move(label)});
  if (context) h.push_back({"after", line + 1, false, std::nullopt});
  return h;
}

GroupedReferences groups_of(std::vector<std::pair<std::string, int>> files, std::uint64_t total = 0,
                            std::uint64_t file_count = 0) {
  GroupedReferences g;
  std::uint64_t n = 0;
  for (auto& [path, hits] : files) {
    ReferenceGroup group{path, {}};
    for (int i = 1; i <= hits; ++i) group.hits.push_back(hit(i));
    n += hits;
    g.groups.push_back(std::move(group));
  }
  g.total_references = total != 0 ? total : n;
  g.total_files = file_count != 0 ? file_count : g.groups.size();
  return g;
}

TEST(QualifiedMerge, CoveredSpansAndRepeatsAreSkippedNewFilesSortedIn) {
  GroupedReferences g = groups_of({{"b.rs", 1}, {"d.rs", 1}});
  // These are the ranges the index already accounts for. x.rs has a span but no group, which lets
  // the file count be told apart from the number of groups.
  ReferenceSpanSet spans{{"b.rs", 10, 14}, {"x.rs", 1, 5}};
  // Each usage has a path, its line text, a start and end offset, a line and whether the scan is
  // confident. They are out of order on purpose, both by file and within c.rs.
  std::vector<PathQualifiedUsage> usages{
      {"c.rs", "c2", 30, 34, 2, false},
      {"b.rs", "b1", 10, 14, 1, true},  // an indexed reference's range
      {"b.rs", "b1 inside", 12, 14, 1, true},  // the name inside an import's path
      {"a.rs", "a9", 90, 94, 9, true},
      {"c.rs", "c1", 20, 24, 1, true},
      {"a.rs", "a9 again", 90, 94, 9, true},  // same range twice: once
      {"b.rs", "b3", 50, 54, 3, true},
      {"x.rs", "inside a use", 2, 4, 1, true},  // within an indexed reference's range
  };
  // Of the eight usages four survive. Three lie within known spans, two in b.rs and one in x.rs,
  // and one repeats the range of a9.
  merge_qualified_usages(g, usages, spans);
  std::vector<std::string> got;
  for (const auto& group : g.groups) {
    // These hits have no context, so index 0 is the match. The label field is empty for indexed
    // hits and names the scan for merged ones.
    for (const auto& h : group.hits) got.push_back(group.path + ":" + h[0].text + h[0].enclosing.value_or(""));
  }
  // New files are put in path order between the existing ones, b3 follows the indexed hit of its
  // file, and c1 comes before c2 because it starts earlier.
  EXPECT_EQ(got, (std::vector<std::string>{"a.rs:a9[qualified-path scan: confident]", "b.rs:text 1",
                                           "b.rs:b3[qualified-path scan: confident]",
                                           "c.rs:c1[qualified-path scan: confident]",
                                           "c.rs:c2[qualified-path scan: uncertain]", "d.rs:text 1"}));
  EXPECT_EQ(g.total_references, 2u + 4u);
  EXPECT_EQ(g.total_files, 5u);  // a, b, c, d and x (a span's file)

  // The totals 7 and 3 do not fit the two listed hits. That they survive shows that a merge which
  // adds nothing leaves them alone instead of counting again.
  GroupedReferences untouched = groups_of({{"b.rs", 2}}, 7, 3);
  ReferenceSpanSet covered{{"b.rs", 1, 2}};
  merge_qualified_usages(untouched, {{"b.rs", "t", 1, 2, 1, true}}, covered);
  EXPECT_EQ(untouched.total_references, 7u);
  EXPECT_EQ(untouched.total_files, 3u);
}

TEST(ReferenceRendering, FullAndCompactTexts) {
  // The limits are files, then hits per file, then hits in total. Only the first one bites here:
  // two of the five files are shown.
  const ResultLimits two{2, 10, 20};
  GroupedReferences five = groups_of({{"a.rs", 1}, {"b.rs", 1}, {"c.rs", 1}, {"d.rs", 1}, {"e.rs", 1}});
  EXPECT_EQ(format_reference_groups(five, "f", two),
            "5 references across 5 files (showing 2)  [1.00]\n\na.rs\n  1: text 1\n\nb.rs\n  1: text 1\n\n... and 3 "
            "more files");
  // Three hidden files with one reference each make three omitted references. The two figures are
  // reported separately because they need not agree.
  EXPECT_EQ(reference_completeness(five, two), "truncated by result cap; 3 reference(s) omitted; 3 file(s) omitted");
  // The compact form drops the line text and the score, but names the symbol in its heading. The
  // blank after ":1" stands before the label, which is empty here.
  EXPECT_EQ(format_reference_groups_compact(five, "f", two),
            "5 references to \"f\" across 5 files (showing 2)\na.rs\n  :1 \nb.rs\n  :1 \n... and 3 more files");

  // Labels follow the text padded to 40 characters; longer text stays whole.
  GroupedReferences labelled;
  labelled.groups.push_back({"\xc3\xa9.rs", {hit(3, "  [in fn g]", true)}});
  // Ten characters but eleven bytes. The expected padding is 30 blanks, up to column 40, so the
  // width must be counted in characters; counting bytes would give 29 and shift the label.
  labelled.groups[0].hits[0][1].text = "\xc3\xa9" + std::string(9, 'x');
  // Fifty characters are already past the label column, so the text is neither cut nor padded and
  // the label follows at once.
  labelled.groups[0].hits.push_back({{std::string(50, 'y'), 9, true, "[qualified-path scan: confident]"}});
  labelled.total_references = 2;
  labelled.total_files = 1;
  EXPECT_EQ(format_reference_groups(labelled, "g", {20, 10, 200}),
            "2 references in 1 files  [1.00]\n\n\xc3\xa9.rs\n  2: before\n  3: \xc3\xa9xxxxxxxxx" +
                std::string(30, ' ') + "  [in fn g]\n  4: after\n  9: " + std::string(50, 'y') +
                "[qualified-path scan: confident]");
  // The cap of one hit per file counts matches, not lines: the first hit still shows its context
  // before and after, and only the second hit is counted as left out.
  EXPECT_EQ(format_reference_groups(labelled, "g", {20, 1, 20}),
            "2 references in 1 files  [1.00]\n\n\xc3\xa9.rs\n  2: before\n  3: \xc3\xa9xxxxxxxxx" +
                std::string(30, ' ') + "  [in fn g]\n  4: after\n  ... and 1 more references");
  EXPECT_EQ(format_reference_groups_compact(labelled, "g", {20, 1, 20}),
            "2 references to \"g\" in 1 files\n\xc3\xa9.rs\n  :3   [in fn g]\n  ... and 1 more");
  EXPECT_EQ(reference_anchors(labelled), "reference anchors `\xc3\xa9.rs:3`, `\xc3\xa9.rs:9`");
  EXPECT_EQ(reference_anchors({}), "no reference anchors available");

  // The common-identifier note comes above 50 references.
  const std::string note =
      "Note: 'n' is a very common identifier \u2014 results may include unrelated symbols. Add path or symbol_kind to "
      "scope the search.";
  // The note needs more than 50 references, so 50 and 51 test both sides of the limit. The zero
  // limits suppress all rows and file names, which leaves just the heading and the note to
  // compare.
  GroupedReferences fifty = groups_of({{"a.rs", 50}});
  GroupedReferences fifty_one = groups_of({{"a.rs", 51}});
  EXPECT_EQ(format_reference_groups(fifty, "n", {20, 0, 0}), "50 references in 1 files  [1.00]");
  EXPECT_EQ(format_reference_groups(fifty_one, "n", {20, 0, 0}), "51 references in 1 files  [1.00]\n" + note);
  EXPECT_EQ(format_reference_groups_compact(fifty_one, "n", {20, 0, 0}),
            "51 references to \"n\" in 1 files\n" + note);
  EXPECT_EQ(reference_completeness(fifty, {20, 50, 1000}), "full for current scope");
  // The tighter limit wins: ten per file would allow ten, but the total allows five, so 50 - 5 =
  // 45 are omitted. The file itself is still shown, so no omitted file is mentioned.
  EXPECT_EQ(reference_completeness(fifty, {20, 10, 5}), "truncated by result cap; 45 reference(s) omitted");

  GroupedReferences none;
  const std::string no_refs =
      "No references found for \"q\". Either the name is misspelled (try search_symbols(query=q)), it has no callers "
      "(public API, entry point, or dead code), or you wanted implementors (try find_references with "
      "mode=implementations).";
  // With no hits both renderers give the same sentence. The advice differs by cause: a
  // misspelling, no callers, or a wish for implementors.
  EXPECT_EQ(format_reference_groups(none, "q", {}), no_refs);
  EXPECT_EQ(format_reference_groups_compact(none, "q", {}), no_refs);
}

// What a filter left out is counted with the way to see it, and a name it
// hid is never said to have no callers; a selector that dropped same-name
// references as ambiguous says "partial", never "full".
TEST(ReferenceRendering, LeftOutHitsAreCountedTable) {
  struct Row {
    std::string label;
    std::uint64_t builtin = 0, ambiguous = 0;
    int hits = 0;
    std::string text_has, completeness;
  };
  // The rows cross the two reasons for leaving hits out with whether a hit was kept. With none
  // kept the count is part of the "not found" sentence; with one kept it becomes a note. Builtin
  // hits leave the answer full but counted, while ambiguous ones make it partial.
  const std::vector<Row> rows = {
      {"builtin filter, nothing kept", 3, 0, 0,
       "No references found for \"set\" outside builtin type names. 3 reference(s) to \"set\" left out where it "
       "names a builtin type \xE2\x80\x94 search_text(query=\"set\", whole_word=true) lists them.",
       "full for current scope"},
      {"builtin filter, one kept", 2, 0, 1,
       "Note: 2 reference(s) to \"set\" left out where it names a builtin type",
       "full for current scope; 2 builtin-type-filtered match(es) suppressed"},
      {"ambiguous, nothing kept", 0, 4, 0,
       "No references found for \"set\" that resolve to this definition (partial). 4 same-name reference(s) to "
       "\"set\" left out as ambiguous",
       "partial; 4 ambiguous same-name reference(s) left out"},
      {"ambiguous, one kept", 0, 1, 1, "Note: 1 same-name reference(s) to \"set\" left out as ambiguous",
       "partial; 1 ambiguous same-name reference(s) left out"},
  };
  for (const Row& r : rows) {
    GroupedReferences g = r.hits > 0 ? groups_of({{"a.py", r.hits}}) : GroupedReferences{};
    g.builtin_filtered = r.builtin;
    g.ambiguous = r.ambiguous;
    // Both renderers have to carry the same explanation, so a reader of the compact form is not
    // told less.
    for (const std::string& text :
         {format_reference_groups(g, "set", {20, 10, 200}), format_reference_groups_compact(g, "set", {20, 10, 200})}) {
      EXPECT_NE(text.find(r.text_has), std::string::npos) << r.label << "\n" << text;
      // The usual empty answer suggests dead code. Here references do exist and were only
      // filtered, so that suggestion would mislead somebody into deleting the definition.
      EXPECT_EQ(text.find("no callers"), std::string::npos) << r.label;
    }
    if (r.hits > 0) EXPECT_EQ(reference_completeness(g, {20, 10, 200}), r.completeness) << r.label;
  }
}

// A Python property's reads are its references (`git grep -n -w` lines
// less the comment and the string): all of them when no other Python file
// defines the name; else only those on self in its own file, the others
// left to the selector's ambiguous count.
TEST(PropertyReads, ReadsOfAPropertyTable) {
  const auto index = live_index::testing::fixture_index("python_property", "relations");
  // The fixture has to load before its pointer is used below, so a failure stops the test here.
  ASSERT_NE(index, nullptr);
  struct Row {
    std::string name;
    std::optional<std::string> only_in;
    std::vector<std::string> want;
    bool property = false, sole = false;
  };
  const std::vector<Row> rows = {
      {"host", std::nullopt, {"net.py:15", "use.py:4", "use.py:7"}, true, true},
      {"port", std::nullopt, {"net.py:15", "ports.py:7", "use.py:7"}, true, false},
      {"port", "net.py", {"net.py:15"}, true, false},
      {"show", std::nullopt, {}, false, false},
  };
  for (const Row& r : rows) {
    std::vector<std::string> got;
    for (const auto& u : collect_property_reads(r.name, *index, r.only_in)) {
      got.push_back(u.path + ":" + std::to_string(u.line));
      // Each read carries one line of source without its line break, since it is printed as a
      // single row.
      EXPECT_EQ(u.line_text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(got, r.want) << r.name;
    // The definition is looked up in net.py for every row. Whether it is the only one decides
    // between collecting all reads and limiting them to that file.
    const PropertyDefinition d = python_property_definition(*index, "net.py", r.name);
    EXPECT_EQ(d.property, r.property) << r.name;
    EXPECT_EQ(d.only_definition, r.sole) << r.name;
  }
}

TEST(ReferenceProvenance, MatchTypesAndScopes) {
  struct Row {
    std::optional<std::string> kind, path, symbol_kind;
    std::optional<std::uint32_t> symbol_line;
    std::string mode, match_type, scope;
  };
  // Only lower-case "all" means no kind filter; "ALL" is treated as a filter and echoed. A path
  // with a selector line is exact, and a path alone is scoped, even an empty one. A mode other
  // than "implementations" reads as references. Implementations ignore path and kind and show the
  // direction, "auto" when unset. The name keeps its blanks in the text.
  for (const Row& r : std::vector<Row>{
           {{}, {}, {}, {}, "references", "constrained (repo-wide name match)", "repo-wide symbol token ` n `"},
           {"all", {}, {}, {}, "x", "constrained (repo-wide name match)", "repo-wide symbol token ` n `"},
           {"ALL", {}, {}, {}, "references", "constrained (repo-wide filtered symbol)",
            "repo-wide symbol token ` n `; reference kind `ALL`"},
           {{}, {}, "fn", {}, "references", "constrained (repo-wide filtered symbol)",
            "repo-wide symbol token ` n `; symbol kind `fn`"},
           {"call", "a.rs", "fn", 7, "references", "exact",
            "path `a.rs`; exact selector line 7; symbol kind `fn`; reference kind `call`"},
           {{}, "", {}, {}, "references", "constrained (path-scoped symbol)", "path ``"},
           {"call", "a.rs", {}, {}, "implementations", "constrained (implementations mode)",
            "repo-wide implementations for symbol token ` n `; direction `auto`"},
       }) {
    FindReferencesInput in;
    in.name = " n ";
    in.kind = r.kind;
    in.path = r.path;
    in.symbol_kind = r.symbol_kind;
    in.symbol_line = r.symbol_line;
    EXPECT_EQ(reference_match_type(in, r.mode), r.match_type);
    EXPECT_EQ(reference_scope(in, r.mode), r.scope);
  }
  FindReferencesInput typed;
  typed.name = "T";
  typed.direction = "type";
  EXPECT_EQ(reference_scope(typed, "implementations"), "repo-wide implementations for symbol token `T`; direction `type`");
}

TEST(ReferenceProvenance, ImplementationValues) {
  // The room is the product of the last two numbers, 100 * 50 = 5000 entries. Exactly 5000 is
  // still full, and 5001 leaves one out.
  EXPECT_EQ(implementation_completeness(5000, 100, 50), "full for current scope");
  EXPECT_EQ(implementation_completeness(5001, 100, 50), "truncated by result cap (1 implementation entry(s) omitted)");
  // A zero limit makes the product zero, so all three entries count as omitted and the answer must
  // not be called full.
  EXPECT_EQ(implementation_completeness(3, 0, 50), "truncated by result cap (3 implementation entry(s) omitted)");
  // Four entries for a list that names at most three: d.rs is missing from the anchors, in the
  // order given and without a count.
  std::vector<live_index::ImplementationEntry> hits{
      {"T", "A", "a.rs", 1}, {"T", "B", "b.rs", 12}, {"T", "C", "c.rs", 3}, {"T", "D", "d.rs", 4}};
  // Lines are 1-based already: a relation on the first line reads ":1".
  EXPECT_EQ(implementation_anchors(hits), "implementation anchors `a.rs:1`, `b.rs:12`, `c.rs:3`");
  EXPECT_EQ(implementation_anchors({}), "no implementation anchors available");
}

}  // namespace
}  // namespace tessarin::tools::search_tools
