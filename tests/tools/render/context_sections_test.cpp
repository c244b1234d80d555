// Context bundle answers: call lists with their headers and closing lines,
// type-dependency blocks within the budget, and the impl-block tip.
#include <gtest/gtest.h>

#include "tools/render/context_sections.h"

namespace tessarin::tools::render {
namespace {

using live_index::ContextBundle;
using live_index::ContextEntry;
using live_index::ContextSection;
using live_index::TypeDependency;

// The argument order differs from the member order, so that the commonly defaulted count and
// context can come last.
ContextEntry entry(std::string name, std::string path, std::uint32_t line, std::uint64_t count = 1,
                   std::optional<std::string> ctx = std::nullopt) {
  return ContextEntry{std::move(name), std::move(path), std::move(ctx), count, line};
}

TEST(CallList, HeadersEntriesAndClosingLines) {
  // After the entries come the total, the number not shown and the number of unique names. An
  // entry without a path still prints its line, as ":9".
  ContextSection plain{{entry("run", "src/a.rs", 3, 1, "in fn main"), entry("std::mem::swap", "", 9)}, 2, 0, 2};
  EXPECT_EQ(format_call_list("Callers", plain),
            "\nCallers (2):\n"
            "  run                            src/a.rs:3  in fn main\n"
            "  std::mem::swap                 :9");
  EXPECT_EQ(format_call_list("Callees", ContextSection{}), "\nCallees (0):");

  // A count above 1 is shown after the name, inside the padded column. The literal is split before
  // the "3" because a hex escape would otherwise take that digit in.
  ContextSection grouped{{entry("load", "a.rs", 1, 3)}, 9, 0, 5};
  EXPECT_EQ(format_call_list("Callees", grouped),
            "\nCallees (9 total, 5 unique):\n  load (\xC3\x97" "3)                      a.rs:1");
  // With a unique count of 0 the header falls back to the plain total, yet the closing line still
  // speaks of unique callees.
  ContextSection grouped_no_unique{{entry("load", "a.rs", 1, 3)}, 9, 4, 0};
  EXPECT_EQ(format_call_list("Callees", grouped_no_unique),
            "\nCallees (9):\n  load (\xC3\x97" "3)                      a.rs:1\n  ...and 4 more unique callees");

  // The hidden entries are split in the proportion seen among those shown: one of three, println,
  // is classed as framework, so 9 hidden ones are estimated as 3 framework and 6 project.
  ContextSection est{{entry("a", "x.rs", 1), entry("println", "x.rs", 2), entry("b", "y.rs", 3)}, 12, 9, 12};
  EXPECT_EQ(format_call_list("Callers", est).substr(format_call_list("Callers", est).rfind('\n')),
            "\n  ...and 9 more callers (6 project, ~3 stdlib/framework)");
  // Both shown names are classed as framework, so all 4 hidden ones are too.
  ContextSection all_fw{{entry("new", "x.rs", 1), entry("Console", "x.rs", 2)}, 6, 4, 6};
  EXPECT_NE(format_call_list("Type usages", all_fw).find("  ...and 4 more type usages (0 project, ~4 stdlib/framework)"),
            std::string::npos);
  ContextSection none_fw{{entry("mine", "x.rs", 1)}, 5, 4, 5};
  EXPECT_NE(format_call_list("Callers", none_fw).find("\n  ...and 4 more callers"), std::string::npos);
  // With no entries shown there is no sample to estimate from, so the closing line has no split.
  // The largest counts must print without wrapping.
  ContextSection no_entries{{}, UINT64_MAX, UINT64_MAX, 0};
  EXPECT_EQ(format_call_list("Callers", no_entries),
            "\nCallers (18446744073709551615):\n  ...and 18446744073709551615 more callers");
  // Widths count characters, not bytes.
  ContextSection wide{{entry("\xC3\xA9", "p", 1), entry(std::string(40, 'n'), "p", 2)}, 2, 0, 2};
  EXPECT_EQ(format_call_list("Callers", wide),
            "\nCallers (2):\n  \xC3\xA9" + std::string(29, ' ') + " p:1\n  " + std::string(40, 'n') + " p:2");
}

// Lines count from 0 and print as 5-7. byte_count matches this body, but the footer prints the
// field as it stands, so a test that replaces the body still expects "20 bytes".
ContextBundle bundle(std::string kind = "fn") {
  ContextBundle b;
  b.path = "src/lib.rs";
  b.body = "fn load() {\n  body\n}";
  b.kind = std::move(kind);
  b.line_start = 4;
  b.line_end = 6;
  b.byte_count = 20;
  return b;
}

// The body is plain filler, so its size alone decides whether the block fits a budget. Depth 0
// prints no depth label.
TypeDependency dep(std::string name, std::size_t body_size, std::uint8_t depth = 0) {
  return TypeDependency{std::move(name), "struct", "src/t.rs", std::string(body_size, 'b'), 0, 2, depth};
}

TEST(ContextSections, WholeAnswerAndDependencies) {
  auto b = bundle();
  b.dependencies = {dep("Config", 5), dep("Inner", 3, 1)};
  const std::string head =
      "fn load() {\n  body\n}\n[fn, src/lib.rs:5-7, 20 bytes]\n\nCallers (0):\nCallees (0):\nType usages (0):";
  const std::string deps =
      "\nDependencies (2):\n\xE2\x94\x80\xE2\x94\x80 Config [struct, src/t.rs:1-3] \xE2\x94\x80\xE2\x94\x80\nbbbbb"
      "\n\xE2\x94\x80\xE2\x94\x80 Inner [struct, src/t.rs:1-3 (depth 1)] \xE2\x94\x80\xE2\x94\x80\nbbb";
  EXPECT_EQ(format_symbol_context_sections(b, "full", std::nullopt), head + deps);
  // A budget of 0 is no budget: the dependencies stay.
  EXPECT_EQ(format_symbol_context_sections(b, "full", 0), head + deps);
  // Multiplying this budget by four wraps to 0 in 64 bits; the dependencies must survive that.
  EXPECT_EQ(format_symbol_context_sections(b, "full", std::uint64_t{1} << 62), head + deps);
  auto no_deps = bundle();
  EXPECT_EQ(format_symbol_context_sections(no_deps, "full", std::nullopt), head);
  // An unknown verbosity renders the same answer as "full".
  EXPECT_EQ(format_symbol_context_sections(no_deps, "bogus", 1000), head);
}

TEST(ContextSections, BudgetCutsAndGreedyDependencies) {
  const std::string header = "\nDependencies (2):";
  // Pad the first block so that head, header and it end on a token boundary.
  auto b = bundle();
  // Rendered before any dependency is added, this is exactly the part in front of the dependency
  // header, so its size can be used to work out the budget.
  std::string head = format_symbol_context_sections(b, "full", std::nullopt);
  std::size_t pad = 5;
  while ((head.size() + header.size() + format_type_dependency(dep("Config", pad)).size()) % 4 != 0) ++pad;
  b.dependencies = {dep("Config", pad), dep("Inner", 300, 1)};
  std::string first = format_type_dependency(b.dependencies[0]);
  // The padding makes this division exact: the first block ends on the last byte allowed and the
  // second does not fit.
  std::uint64_t tokens = (head.size() + header.size() + first.size()) / 4;
  EXPECT_EQ(format_symbol_context_sections(b, "full", tokens),
            head + header + first +
                "\n[truncated] Truncated at ~" + std::to_string(tokens) +
                " tokens. 1 additional type dependencies not shown.\n");
  // One token less puts the first block four bytes over. Both are then counted as omitted, and the
  // "Dependencies" header disappears as well.
  EXPECT_EQ(format_symbol_context_sections(b, "full", tokens - 1).substr(head.size()),
            "\n[truncated] Truncated at ~" + std::to_string(tokens - 1) +
                " tokens. 2 additional type dependencies not shown.\n");
  // Sections already past the budget: cut at a line break, plain notice.
  std::string cut = format_symbol_context_sections(b, "full", 10);
  // 10 tokens allow 40 bytes, and the last line break inside them follows the signature. The blank
  // line comes from the newline that opens the notice.
  EXPECT_EQ(cut, "fn load()\n\n[truncated] Truncated at ~10 tokens.\n");
}

TEST(ContextSections, AdaptiveNoteAndImplTip) {
  auto b = bundle("struct");
  // The 400 filler bytes alone use up the 100-token budget, so with the other lines the full body
  // cannot fit and is reduced to compact.
  b.body = "/// A config.\nstruct Config {\n" + std::string(400, 'f') + "\n}";
  b.impl_blocks = {{"impl Config", "src/lib.rs", 12}, {"impl Display for Config", "src/fmt.rs", 3}};
  std::string out = format_symbol_context_sections(b, "full", 100);
  // The nested finds locate the third line break, so the first three lines are compared.
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n', out.find('\n') + 1) + 1) + 1),
            "struct Config\n  // A config.\n[struct, src/lib.rs:5-7, 20 bytes]\n");
  EXPECT_NE(out.find("[adaptive verbosity: compact \xE2\x80\x94 body reduced to fit 100 token budget]\n"), std::string::npos);
  // Impl block lines are printed as stored, 12 as 12, unlike the bundle's own lines, which are
  // raised by one.
  const std::string tip =
      "\nTip: This struct has 0 direct callers. Try `get_symbol_context` on one of its impl blocks:\n"
      "- impl Config (src/lib.rs:12)\n- impl Display for Config (src/fmt.rs:3)\n";
  EXPECT_EQ(out.substr(out.size() - tip.size()), tip);
  EXPECT_EQ(append_implementation_block_tip(b), tip);
  b.kind = "enum";
  // A single caller is enough to suppress the tip. Back at 0 callers, it is still empty when there
  // are no impl blocks to suggest.
  b.callers.total = 1;
  EXPECT_EQ(append_implementation_block_tip(b), "");
  b.callers.total = 0;
  b.impl_blocks.clear();
  EXPECT_EQ(append_implementation_block_tip(b), "");
  // "compact" asked for: no note even though it is not "full".
  auto c = bundle();
  EXPECT_EQ(format_symbol_context_sections(c, "compact", 1).find("adaptive"), std::string::npos);
}

TEST(ContextSections, FilesDefiningAName) {
  auto index = live_index::new_empty_live_index();
  for (std::string p : {"a.rs", "b.rs", "c.rs"}) {
    live_index::IndexedFile f;
    f.relative_path = p;
    if (p != "b.rs") {
      parsing::SymbolRecord s;
      s.name = "load";
      // The name occurs twice in each file, yet each path must be returned once.
      f.symbols = {s, s};
    }
    live_index::add_file_derived_entries(index, p, std::move(f));
  }
  auto paths = files_defining_name(index, "load");
  // Sorted first, so the test does not depend on the order in which the index yields the files.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.rs", "c.rs"}));
  EXPECT_TRUE(files_defining_name(index, "Load").empty());

}

}  // namespace
}  // namespace tessarin::tools::render
