/*
 * Checks tessarin_visible_children against tree-sitter's own cursor, which serves as the
 * reference. Small sources in six languages are parsed, and compare_below walks each tree from the
 * root, listing a node's children under three field settings and matching the results with the
 * cursor's steps. Differences are gathered as text and reported after the walk, so one run shows
 * them together. A second test covers a short output buffer, a leaf and a null node. Nodes point
 * into their tree, so a tree is deleted only after the last check that reads its nodes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/grammars.h"
#include "parsing/visible_children.h"

namespace tessarin::parsing {
namespace {

// Every node's listing beside what a cursor steps through from it: the same
// nodes in the same order, each with its symbol and the field the cursor
// names there; with no fields asked for, the same with fields 0; and with
// the fields of every other symbol asked for, those symbols' fields alone.
struct Mismatch {
  // Names the parent's type, the child's index and type, and the check that failed, as in
  // "class_body child 1 (field_declaration): field". It is a copied string, so it doesn't depend
  // on the tree.
  std::string where;
};

// The two constant settings carry no symbol table, hence the null pointer and length 0; the
// by-symbol setting built in compare_below passes one.
constexpr TessarinFieldsWanted kAllFields{TessarinFieldsWanted::TESSARIN_ALL_FIELDS, nullptr, 0};
constexpr TessarinFieldsWanted kNoFields{TessarinFieldsWanted::TESSARIN_NO_FIELDS, nullptr, 0};

// Odd symbols marked, the table one short of the grammar's symbols (the
// last is past its end).
std::vector<std::uint8_t> odd_symbols(const TSLanguage* language) {
  // With 300 symbols the table has 299 entries, for ids 0 to 298, so id 299 falls outside it. The
  // lookup must treat an id past the end as unmarked instead of reading beyond the table.
  std::vector<std::uint8_t> marks(ts_language_symbol_count(language) - 1);
  for (std::size_t s = 0; s < marks.size(); ++s) marks[s] = s % 2;
  return marks;
}

// Lists the children of one node in three ways, steps a cursor over the same children, then
// recurses into them. Both bad and listed are shared by the whole recursion and only grow.
void compare_below(TSNode node, const std::vector<std::uint8_t>& odd, std::vector<Mismatch>& bad,
                   std::size_t& listed) {
  const std::uint32_t count = ts_node_child_count(node);
  // One slot more than the expected count lets a listing with a surplus child return count + 1 and
  // be noticed. With a capacity of exactly count the surplus would be cut off and look right.
  std::vector<TessarinVisibleChild> got(count + 1);
  const std::uint32_t n = tessarin_visible_children(node, kAllFields, got.data(), count + 1);
  std::vector<TessarinVisibleChild> nodes_only(count);
  const std::uint32_t m = tessarin_visible_children(node, kNoFields, nodes_only.data(), count);
  std::vector<TessarinVisibleChild> some(count);
  const TessarinFieldsWanted by_odd{TessarinFieldsWanted::TESSARIN_FIELDS_BY_SYMBOL, odd.data(),
                                    static_cast<std::uint32_t>(odd.size())};
  const std::uint32_t k = tessarin_visible_children(node, by_odd, some.data(), count);
  // A wrong total is noted once for the node, and the walk still goes on to tell which children
  // differ.
  if (n != count || m != count || k != count) bad.push_back({std::string(ts_node_type(node)) + ": count"});
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::uint32_t i = 0;
  // This is false for a node without children, which is where the recursion ends.
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode want = ts_tree_cursor_current_node(&cursor);
      const std::string where = std::string(ts_node_type(node)) + " child " + std::to_string(i) + " (" +
                                ts_node_type(want) + ")";
      // Entries past n were not filled in by the listing, so they are reported as missing and not
      // compared.
      if (i >= n) {
        bad.push_back({where + ": missing"});
      } else {
        const TessarinVisibleChild& c = got[i];
        // ts_node_eq compares the tree and the node's id, not the position or the alias symbol
        // stored in the TSNode. Those are compared separately, since a listing could find the
        // right node and still give it a wrong start or a wrong aliased type.
        if (!ts_node_eq(c.node, want) || ts_node_start_byte(c.node) != ts_node_start_byte(want) ||
            ts_node_start_point(c.node).row != ts_node_start_point(want).row ||
            ts_node_start_point(c.node).column != ts_node_start_point(want).column ||
            ts_node_symbol(c.node) != ts_node_symbol(want) || !ts_node_eq(nodes_only[i].node, want))
          bad.push_back({where + ": node"});
        const TSSymbol symbol = ts_node_symbol(want);
        // The cursor gives 0 where the child has no field, the same value the listing must hold
        // when fields were not asked for.
        const TSFieldId field = ts_tree_cursor_current_field_id(&cursor);
        if (c.symbol != symbol || nodes_only[i].symbol != symbol || some[i].symbol != symbol)
          bad.push_back({where + ": symbol"});
        // The name an extractor reads for the listed symbol.
        if (std::string_view(ts_language_symbol_name(ts_tree_language(want.tree), c.symbol)) != ts_node_type(want))
          bad.push_back({where + ": name"});
        if (c.field != field) bad.push_back({where + ": field"});
        if (nodes_only[i].field != 0) bad.push_back({where + ": field not asked for"});
        // The size test comes first because the last symbol of the grammar, and the error symbol
        // with its very high id, lie beyond the table. They count as unmarked, so their field must
        // be 0; for symbol 7 the cursor's field is expected, for symbol 8 it is 0.
        const bool marked = symbol < odd.size() && odd[symbol] != 0;
        if (some[i].field != (marked ? field : 0)) bad.push_back({where + ": field by symbol"});
        if (!ts_node_eq(some[i].node, want)) bad.push_back({where + ": node by symbol"});
        // The walk goes down through the cursor's node, not the listed one, so a wrong listing
        // can't lead the comparison into another part of the tree.
        compare_below(want, odd, bad, listed);
      }
      ++i;
      // Counts each child the cursor visits, including one the listing missed, so the test can
      // tell that the walk covered something.
      ++listed;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor owns memory of its own, and one is open at each level of the recursion until its
  // children are done.
  ts_tree_cursor_delete(&cursor);
}

TEST(VisibleChildren, ListingsMatchTheCursorAtEveryNode) {
  struct Case {
    const char* grammar;
    std::string text;
  };
  // Hidden rules and repeats, aliased nodes, extras (comments) between
  // fields, fields inherited through hidden nodes, error recovery.
  const Case cases[] = {
      {"java",
       "package a.b;\nimport java.util.*;\n/** doc */\n@A(x = 1)\npublic class C<T extends D> extends E implements F, G {\n"
       "  int a = 1, b /* c */ = 2;\n  C() { super(); }\n  <U> U m(final int x, String... y) throws X {\n"
       "    for (int i = 0; i < x; i++) { if (i > 2) break; else continue; }\n"
       "    return (U) new Object() { public String toString() { return \"s\" + x; } };\n  }\n"
       "  enum K { P, Q; }\n  record R(int z) {}\n}\n"},
      {"rust",
       "use a::{b, c as d};\n/// doc\n#[derive(X)]\npub struct S<T: Tr> { x: T, // c\n y: u8 }\n"
       "impl<T> Tr for S<T> where T: Copy { fn f(&self, v: &mut Vec<u8>) -> Option<u8> { let [a, ..] = v[..] else { return None }; "
       "m!(a, b); match a { 1 | 2 => Some(1), _ => None } } }\n"},
      {"typescript",
       "import { a as b } from 'c';\nexport class K<T> extends L implements M { private x: number = 1; "
       "m(y: string): Promise<void> { return f<T>(y as any) /* c */ ?? g`t${y}`; } }\n"
       "type U = { [k: string]: number } | keyof V;\nfunction (x) { }\n"},
      {"python", "import os\n@d\nclass C(B, metaclass=M):\n    def f(self, *a, **k) -> int:\n        # c\n"
                 "        return [x for x in a if x] or {k: v for k, v in k.items()}\n"},
      {"cpp", "#include <x>\nnamespace n { template <class T> struct S : B<T> { int f(int a) const override; "
              "S() : a_(1) {} }; }\nint S::f(int a) const { return a ? 1 : 2; }\n"},
      {"go", "package p\nimport (\n f \"fmt\"\n)\ntype T struct { A int `json:\"a\"` }\n"
             "func (t *T) M(x ...int) (int, error) { go func() {}(); return len(x), nil }\n"},
  };
  for (const Case& c : cases) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar_by_name(c.grammar));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, c.text.data(), static_cast<std::uint32_t>(c.text.size()));
    std::vector<Mismatch> bad;
    std::size_t listed = 0;
    compare_below(ts_tree_root_node(tree), odd_symbols(grammar_by_name(c.grammar)), bad, listed);
    // Guards against an empty pass: if a grammar produced almost no nodes, there would be no
    // mismatches either.
    EXPECT_GT(listed, 40u) << c.grammar;
    for (const Mismatch& m : bad) ADD_FAILURE() << c.grammar << ": " << m.where;
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

TEST(VisibleChildren, AShortListIsCutAtItsCapacityAndALeafListsNothing) {
  const std::string text = "class C { int a; int b; int c; }";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar_by_name("java"));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  // Child 0 of the root is the class declaration; 4 is the length of the field name "body".
  const TSNode body = ts_node_child_by_field_name(ts_node_child(ts_tree_root_node(tree), 0), "body", 4);
  // The five children are the two braces and the three field declarations. Later lines index into
  // them, so a different count stops the test here.
  ASSERT_EQ(ts_node_child_count(body), 5u);
  // The buffer has three slots but the first call is told of two. The third starts as a null node
  // and must still be null afterwards, which shows that nothing is written past the capacity.
  std::vector<TessarinVisibleChild> out(3);
  // The result is the number of entries written, 2, and not the 5 children that exist.
  EXPECT_EQ(tessarin_visible_children(body, kAllFields, out.data(), 2), 2u);
  EXPECT_TRUE(ts_node_eq(out[1].node, ts_node_child(body, 1)));
  EXPECT_TRUE(ts_node_is_null(out[2].node));
  // The opening brace is a token without children, so the listing is empty although there is room
  // for three entries.
  EXPECT_EQ(tessarin_visible_children(ts_node_child(body, 0), kAllFields, out.data(), 3), 0u);
  EXPECT_EQ(tessarin_visible_children(TSNode{}, kAllFields, out.data(), 3), 0u);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
}  // namespace tessarin::parsing
