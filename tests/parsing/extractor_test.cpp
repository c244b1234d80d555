#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "extract_testkit.h"
#include "parsing/extractor.h"
#include "parsing/grammars.h"
#include "parsing/parse.h"

namespace tessarin::parsing {
namespace {

// A tree of the rust grammar, owned for the test.
struct RustTree {
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
  std::string text;
  explicit RustTree(std::string src) : text(std::move(src)) {
    ts_parser_set_language(parser, grammar_by_name("rust"));
    tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  }
  ~RustTree() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  TSNode root() const { return ts_tree_root_node(tree); }
};

// Records every function_item, with a style chosen per test.
const DocCommentStyle* g_style = &kNoDocComments;

void extract_functions(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& sort_order,
                       std::vector<SymbolRecord>& symbols) {
  std::optional<SymbolKind> kind;
  if (node_kind(node) == "function_item") {
    kind = SymbolKind::Function;
    if (auto name = child_text_by_kind(node, text, {"identifier"})) {
      ExtractContext ctx{text, sort_order, symbols, *g_style};
      push_symbol_with_docs(node, std::move(*name), *kind, depth, ctx);
    }
  }
  walk_child_nodes(node, text, depth, sort_order, symbols, kind, extract_functions);
}

std::vector<SymbolRecord> run(const RustTree& t, const DocCommentStyle& style) {
  g_style = &style;
  std::vector<SymbolRecord> out;
  std::uint32_t counter = 0;
  extract_functions(t.root(), t.text, 0, counter, out);
  g_style = &kNoDocComments;
  return out;
}

bool accept_attributes(TSNode sibling, std::string_view) { return node_kind(sibling) == "attribute_item"; }

TEST(DocCommentSearch, StylesWithoutPrefixesAndWithATest) {
  RustTree t("// plain one\n#[inline]\n// plain two\nfn f() {}\n");
  constexpr std::string_view kinds[] = {"line_comment"};
  constexpr std::string_view prefixes[] = {"///"};

  // Every listed comment counts when there are no prefixes; the attribute stops it.
  auto any_comment = run(t, DocCommentStyle{kinds, std::nullopt, nullptr});
  // Plain line comments end before their line feed in this grammar.
  ASSERT_EQ(any_comment.size(), 1u);
  EXPECT_EQ(testkit::doc_text(any_comment[0], t.text), "// plain two");

  // A test that accepts the attribute lets the search go on above it.
  auto with_test = run(t, DocCommentStyle{kinds, std::nullopt, accept_attributes});
  EXPECT_EQ(testkit::doc_text(with_test[0], t.text), "// plain one\n#[inline]\n// plain two");

  // With prefixes, the plain comment next to the item ends the search.
  auto prefixed = run(t, DocCommentStyle{kinds, prefixes, accept_attributes});
  EXPECT_FALSE(prefixed[0].doc_range.has_value());

  // A test alone, no comment kinds: only the attribute would count, but the
  // comment below it is not accepted, so nothing is attached.
  auto test_only = run(t, DocCommentStyle{{}, std::nullopt, accept_attributes});
  EXPECT_FALSE(test_only[0].doc_range.has_value());

  EXPECT_FALSE(run(t, kNoDocComments)[0].doc_range.has_value());
}

TEST(DocCommentSearch, SameLineAndGapRules) {
  constexpr std::string_view kinds[] = {"line_comment", "block_comment"};
  constexpr std::string_view prefixes[] = {"/**", "///"};
  const DocCommentStyle style{kinds, prefixes, nullptr};
  struct Case {
    const char* src;
    const char* doc;
  };
  const Case cases[] = {
      {"/** same line */ fn f() {}", "/** same line */"},
      {"   /** indented */\nfn f() {}", "/** indented */"},
      {"/** a */\n\n\nfn f() {}", ""},
      {"/** a */ /** b */\nfn f() {}", "/** a */ /** b */"},
      // Trailing blanks inside the gap are not line breaks.
      {"/** a */   \t\nfn f() {}", "/** a */"},
      // A vertical tab is not white space for the gap, but the gap has only one line feed.
      {"/** a */\v\nfn f() {}", "/** a */"},
  };
  for (const auto& c : cases) {
    RustTree t(c.src);
    auto syms = run(t, style);
    ASSERT_EQ(syms.size(), 1u) << c.src;
    EXPECT_EQ(testkit::doc_text(syms[0], t.text), c.doc) << c.src;
  }
}

TEST(ChildTextByKind, FirstMatchingChildInTreeOrder) {
  RustTree t("fn ab() {}");
  TSNode fn = ts_node_child(t.root(), 0);
  // The list order does not matter; the first child in the tree does.
  EXPECT_EQ(child_text_by_kind(fn, t.text, {"block", "identifier"}), "ab");
  EXPECT_EQ(child_text_by_kind(fn, t.text, {"fn"}), "fn");  // anonymous children count
  EXPECT_EQ(child_text_by_kind(fn, t.text, {"struct"}), std::nullopt);
  // Bytes that are not UTF-8 give the empty text.
  std::string bad = t.text;
  bad[4] = '\xff';
  EXPECT_EQ(child_text_by_kind(fn, bad, {"identifier"}), "");
}

// Nested blocks deep enough to pass the guard, with a function at the bottom.
std::string deep_rust(int levels) {
  std::string s = "fn top() {\n";
  for (int i = 0; i < levels; ++i) s += "{";
  s += " fn bottom() {} ";
  for (int i = 0; i < levels; ++i) s += "}";
  s += "\n}\nfn after() {}\n";
  return s;
}

TEST(WalkGuard, DeepTreesEndWithoutExhaustingTheStack) {
  std::string src = deep_rust(3000);
  auto parsed = testkit::parse_ok(src, LanguageId::Rust);
  std::vector<std::string> names;
  for (const auto& s : parsed.symbols) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"top", "after"}));
  EXPECT_EQ(WalkGuard::active(), 0u);

  // Shallow enough: the bottom function is found.
  auto shallow = testkit::parse_ok(deep_rust(100), LanguageId::Rust);
  EXPECT_EQ(shallow.symbols.size(), 3u);
}

std::string times(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Runs `body` on a thread with the smallest stack an indexing thread takes.
void on_small_stack(void (*body)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{3} << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* fn) -> void* {
    reinterpret_cast<void (*)()>(fn)();
    return nullptr;
  }, reinterpret_cast<void*>(body)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Thousands of nested blocks, closures and declarations in each language,
// parsed on a 3 MiB stack: the walk stops where the stack ends, in any build,
// and the symbols before the nesting are kept.
TEST(WalkGuard, DeepTreesOfEveryLanguageFitASmallThreadStack) {
  on_small_stack([] {
    struct Case {
      LanguageId language;
      std::string text;
    };
    const int n = 4000;
    const Case cases[] = {
        {LanguageId::Go, "package p\nfunc top() {}\nvar h = " + times("func(){", n) + times("}", n) + "\n"},
        {LanguageId::Go, "package p\nfunc top() {\n" + times("{", n) + times("}", n) + "}\n"},
        {LanguageId::Elixir, "defmodule Top do\nend\n" + times("defmodule B do\n", n) + times("end\n", n)},
        {LanguageId::Cpp, "int top() { return 0; }\n" + times("namespace a{", n) + times("}", n) + "\n"},
        {LanguageId::Cpp, "int top() { return 0; }\n" + times("struct T{", n) + times("};", n) + "\n"},
        {LanguageId::Dart, "int top() => 1;\nvar a = " + times("[", n) + times("]", n) + ";\n"},
        {LanguageId::Rust, "fn top() {}\n" + times("mod m{", n) + times("}", n) + "\n"},
        {LanguageId::C, "int top(void) { return 0; }\nint g(){" + times("{", n) + times("}", n) + "}\n"},
        {LanguageId::Swift, "func top() {}\n" + times("class B{", n) + times("}", n) + "\n"},
        {LanguageId::Kotlin, "fun top() {}\n" + times("class B{", n) + times("}", n) + "\n"},
        {LanguageId::Java, "class Top { " + times("class B{", n) + times("}", n) + " }\n"},
        {LanguageId::CSharp, "class Top {}\n" + times("namespace M{", n) + times("}", n) + "\n"},
        {LanguageId::Ruby, "def top\nend\n" + times("class A\n", n) + times("end\n", n)},
        {LanguageId::Php, "<?php function top(){}\n" + times("function g(){", n) + times("}", n) + "\n"},
        {LanguageId::Python, "def top():\n    pass\nx = " + times("[", n) + times("]", n) + "\n"},
        {LanguageId::JavaScript, "function top() {}\nconst g = " + times("function(){", n) + times("}", n) + ";\n"},
        {LanguageId::TypeScript, "function top() {}\nclass C { m() { " + times("{", n) + times("}", n) + " } }\n"},
        {LanguageId::Perl, "sub top { 1 }\n" + times("{", n) + times("}", n) + "\n"},
        {LanguageId::Scss, ".top{}\na{" + times("b{", n) + times("}", n) + "}\n"},
        {LanguageId::Css, ".top{}\n@media x{" + times("@media y{", n) + times("}", n) + "}\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language_name(c.language)) + ": " + c.text.substr(0, 40));
      auto r = parse_source(c.text, c.language);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_FALSE(r->symbols.empty());
      EXPECT_NE(r->symbols.front().name.view().find("op"), std::string::npos) << r->symbols.front().name.view();
      EXPECT_EQ(WalkGuard::active(), 0u);
    }
  });
}

std::uint32_t g_deepest = 0;

// Offers every node one level deeper than its parent and notes the deepest.
void extract_level(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& counter,
                   std::vector<SymbolRecord>& syms) {
  if (depth > g_deepest) g_deepest = depth;
  walk_child_nodes(node, text, depth, counter, syms, SymbolKind::Other, extract_level);
}

void extract_throwing(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& counter,
                      std::vector<SymbolRecord>& syms) {
  if (depth > 5) throw std::runtime_error("boom");
  walk_child_nodes(node, text, depth, counter, syms, SymbolKind::Other, extract_throwing);
}

TEST(WalkGuard, NodesAtLevel1024AreOfferedTheirChildrenAreNot) {
  RustTree t(deep_rust(3000));
  g_deepest = 0;
  std::vector<SymbolRecord> out;
  std::uint32_t counter = 0;
  extract_level(t.root(), t.text, 0, counter, out);
  EXPECT_EQ(g_deepest, WalkGuard::kMaxNestedWalks);
  EXPECT_EQ(WalkGuard::active(), 0u);
}

TEST(WalkGuard, CounterIsRestoredWhenAnExtractorThrows) {
  RustTree t("fn a() { fn b() { fn c() { let x = 1; } } }");
  std::vector<SymbolRecord> out;
  std::uint32_t counter = 0;
  EXPECT_THROW(extract_throwing(t.root(), t.text, 0, counter, out), std::runtime_error);
  EXPECT_EQ(WalkGuard::active(), 0u);
  // The next run on this thread still walks the whole tree.
  g_deepest = 0;
  extract_level(t.root(), t.text, 0, counter, out);
  EXPECT_GT(g_deepest, 5u);
}

// Checks the walk's fast answers against the tree's own on every node.
constexpr NodeKindRow kProbeRows[] = {{"type_identifier", SymbolKind::Type},
                                      {"identifier", SymbolKind::Variable},
                                      {"function_item", SymbolKind::Function},
                                      {"function_declaration", SymbolKind::Function}};
const NodeKindTable* g_probe_table = nullptr;
int g_mismatches = 0;
int g_visited = 0;

void extract_probe(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& counter,
                   std::vector<SymbolRecord>& syms) {
  ++g_visited;
  if (!ts_node_eq(parent_of(node), ts_node_parent(node))) ++g_mismatches;
  TSNode parent = ts_node_parent(node);
  if (!ts_node_is_null(parent) && !ts_node_eq(parent_of(parent), ts_node_parent(parent))) ++g_mismatches;
  if (g_probe_table->classify(node) != classify_node(kProbeRows, ts_node_type(node))) ++g_mismatches;
  if (node_kind(node) != std::string_view(ts_node_type(node)) || symbol_of(node) != ts_node_symbol(node))
    ++g_mismatches;
  walk_child_nodes(node, text, depth, counter, syms, std::nullopt, extract_probe);
  // After the walks below it, whose children moved the ones it sits among.
  if (node_kind(node) != std::string_view(ts_node_type(node)) || symbol_of(node) != ts_node_symbol(node))
    ++g_mismatches;
}

// A feed that asks for the fields of no symbol, by a table.
struct TableFeed final : NodeFeed {
  std::vector<std::uint8_t> none = std::vector<std::uint8_t>(8, 0);
  bool wants_field(TSSymbol) const override { return false; }
  std::span<const std::uint8_t> fields_wanted_by_symbol() const override { return none; }
  void enter(TSNode node, TSSymbol symbol, TSFieldId field) override {
    if (symbol != ts_node_symbol(node) || field != 0) ++g_mismatches;
  }
  void leave(bool) override {}
};

TEST(WalkHelpers, ParentsAndTableLookupsAgreeWithTheTree) {
  struct Case {
    const char* grammar;
    std::string text;
  };
  const Case cases[] = {
      {"rust", "impl<T> A for B<T> { fn f(&self) { let x: Vec<u8> = g(1); } }\nmod m { struct S; }\n"},
      // TypeScript aliases identifiers to type_identifier in type positions.
      {"typescript", "function f(a: Foo): Bar { let x: Baz = a; return x as Bar; }\nclass C { m() {} }\n"},
      // node_kind names an offered node by its public symbol, which must
      // carry the name of the node's own symbol: grammars whose rules share
      // names, with aliases and error recovery.
      {"java", "class C<T> extends D { /** d */ int a = 1, b; C() { super(); } void m(int... x) { for (;;) { "
               "if (x) break; } return (T) new Object() { }; } enum K { P } record R(int z) {} }\n"},
      {"c", "#include <a.h>\n#define M(x) ((x) + 1)\nstruct S { int a : 3; };\ntypedef int T;\n"
            "static int f(int *p) { switch (*p) { case 1: return M(2); } goto e; e: return 0; }\nint g( {\n"},
      {"cpp", "namespace n { template <class T> struct S : B<T> { int f(int a) const override; S() : a_(1) {} }; }\n"
              "int S::f(int a) const { return a ? 1 : 2; } auto l = [](auto x) { return x; };\n"},
      {"python", "import os\n@d\nclass C(B, metaclass=M):\n    def f(self, *a, **k) -> int:\n"
                 "        return [x for x in a if x] or {k: v for k, v in k.items()}\n"},
      {"go", "package p\ntype T struct { A int `json:\"a\"` }\n"
             "func (t *T) M(x ...int) (int, error) { return len(x), nil }\n"},
  };
  for (const auto& c : cases) {
    const TSLanguage* lang = grammar_by_name(c.grammar);
    NodeKindTable table(lang, kProbeRows);
    g_probe_table = &table;
    g_mismatches = 0;
    g_visited = 0;
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, lang);
    TSTree* tree = ts_parser_parse_string(parser, nullptr, c.text.data(), static_cast<std::uint32_t>(c.text.size()));
    std::vector<SymbolRecord> out;
    std::uint32_t counter = 0;
    extract_probe(ts_tree_root_node(tree), c.text, 0, counter, out);
    EXPECT_EQ(g_mismatches, 0) << c.grammar;
    EXPECT_GT(g_visited, 20) << c.grammar;
    // Again under a feed, whose walk lists the children another way.
    {
      TableFeed feed;
      FeedScope scope(feed, ts_tree_root_node(tree));
      extract_probe(ts_tree_root_node(tree), c.text, 0, counter, out);
      scope.finish();
    }
    EXPECT_EQ(g_mismatches, 0) << c.grammar << " under a feed";
    // Outside any walk the answer comes from the tree.
    TSNode first = ts_node_child(ts_tree_root_node(tree), 0);
    EXPECT_TRUE(ts_node_eq(parent_of(first), ts_tree_root_node(tree)));
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

// The probe again, asked once more after each node's walk: the walks below
// it have grown (and moved) the children they share, and the answers about
// the node must not change.
void extract_probe_after(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& counter,
                         std::vector<SymbolRecord>& syms) {
  ++g_visited;
  auto next_named_no_comment = [](TSNode n) {
    TSNode next = ts_node_next_named_sibling(n);
    while (!ts_node_is_null(next) && std::string_view(ts_node_type(next)).find("comment") != std::string_view::npos)
      next = ts_node_next_named_sibling(next);
    return next;
  };
  walk_child_nodes(node, text, depth, counter, syms, std::nullopt, extract_probe_after);
  if (!ts_node_eq(parent_of(node), ts_node_parent(node))) ++g_mismatches;
  if (!ts_node_eq(next_named_sibling_of(node), next_named_no_comment(node))) ++g_mismatches;
}

TEST(WalkHelpers, AnswersHoldAfterTheWalksBelowANodeGrewTheirChildren) {
  // Wide levels under deep ones: the children of every level in progress
  // pass many thousands.
  std::string text;
  for (int f = 0; f < 40; ++f) {
    text += "fn f" + std::to_string(f) + "() {\n";
    for (int d = 0; d < 12; ++d) text += "if a {\n";
    for (int s = 0; s < 60; ++s) text += "  // note\n  let x" + std::to_string(s) + " = g(" + std::to_string(s) + ");\n";
    for (int d = 0; d < 12; ++d) text += "}\n";
    text += "}\n";
  }
  RustTree t(text);
  NodeKindTable table(grammar_by_name("rust"), kProbeRows);
  g_probe_table = &table;
  g_mismatches = 0;
  g_visited = 0;
  std::vector<SymbolRecord> out;
  std::uint32_t counter = 0;
  extract_probe_after(t.root(), t.text, 0, counter, out);
  EXPECT_EQ(g_mismatches, 0);
  EXPECT_GT(g_visited, 40 * 60 * 8);
}

// Records what a walk feeds it: each node entered, and whether its
// children were seen when it was left.
struct RecordingFeed final : NodeFeed {
  std::vector<TSNode> entered;
  std::vector<TSNode> open;
  std::vector<std::pair<TSNode, bool>> left;
  bool wants_field(TSSymbol) const override { return false; }
  void enter(TSNode node, TSSymbol symbol, TSFieldId) override {
    EXPECT_EQ(symbol, ts_node_symbol(node));
    entered.push_back(node);
    open.push_back(node);
  }
  void leave(bool children_seen) override {
    left.emplace_back(open.back(), children_seen);
    open.pop_back();
  }
};

// Walks everything but the bodies of functions.
void extract_skipping_blocks(TSNode node, std::string_view text, std::uint32_t depth, std::uint32_t& counter,
                             std::vector<SymbolRecord>& syms) {
  if (node_kind(node) == "block") return;
  walk_child_nodes(node, text, depth, counter, syms, std::nullopt, extract_skipping_blocks);
}

TEST(NodeFeedWalk, NodesComeInPreOrderAndOnlyUnwalkedParentsAreLeftUnseen) {
  RustTree t("fn f(a: u8) -> u8 { let b = a; b }\nstruct S { x: u8 }\nfn g() {}\n");
  RecordingFeed feed;
  std::vector<SymbolRecord> out;
  std::uint32_t counter = 0;
  {
    FeedScope scope(feed, t.root());
    extract_skipping_blocks(t.root(), t.text, 0, counter, out);
    scope.finish();
  }
  // The fed nodes: the tree in pre-order, but below the skipped blocks.
  std::vector<TSNode> expected;
  TSTreeCursor cursor = ts_tree_cursor_new(t.root());
  for (bool more = true; more;) {
    const TSNode n = ts_tree_cursor_current_node(&cursor);
    expected.push_back(n);
    if (node_kind(n) != "block" && ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  ASSERT_EQ(feed.entered.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(ts_node_eq(feed.entered[i], expected[i])) << i;
  ASSERT_EQ(feed.left.size(), expected.size());
  std::size_t leaves = 0, blocks = 0;
  for (const auto& [node, seen] : feed.left) {
    const bool block = node_kind(node) == "block";
    // A node without children has nothing the feed would have to walk.
    EXPECT_EQ(seen, !block) << node_kind(node);
    leaves += ts_node_child_count(node) == 0 ? 1 : 0;
    blocks += block ? 1 : 0;
  }
  EXPECT_GT(leaves, 10u);
  EXPECT_EQ(blocks, 2u);
}

}  // namespace
}  // namespace tessarin::parsing
