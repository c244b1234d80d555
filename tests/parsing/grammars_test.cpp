// Every compiled grammar loads into a parser and parses a small sample of its
// language without an error node.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "parsing/grammars.h"

namespace {

// Keys must equal the grammar names exactly, because the test looks samples up by g.name. A new
// grammar therefore needs an entry here. The php_only sample has no opening PHP tag, unlike the
// php one. The map is built on the first call and then shared.
const std::map<std::string, std::string>& samples() {
  static const std::map<std::string, std::string> m = {
      {"c", "int add(int a, int b) { return a + b; }\n"},
      {"cpp", "namespace n { class A { public: int f() const { return 1; } }; }\n"},
      {"c_sharp", "namespace N { public class A { public int F() { return 1; } } }\n"},
      {"css", "a.b > c { color: red; }\n"},
      {"dart", "int add(int a, int b) {\n  return a + b;\n}\n"},
      {"elixir", "defmodule M do\n  def f(x), do: x + 1\nend\n"},
      {"go", "package main\n\nfunc main() {}\n"},
      {"html", "<!DOCTYPE html><html><body><p id=\"x\">hi</p></body></html>\n"},
      {"java", "class A { int f() { return 1; } }\n"},
      {"javascript", "export function f(a) { return a * 2; }\n"},
      {"kotlin", "fun main() {\n    println(\"hi\")\n}\n"},
      {"perl", "package Foo;\nsub bar { my $x = shift; return $x; }\n1;\n"},
      {"php", "<?php\nfunction f($a) { return $a; }\n"},
      {"php_only", "function f($a) { return $a; }\n"},
      {"python", "def f(a):\n    return a\n"},
      {"ruby", "class A\n  def f\n    1\n  end\nend\n"},
      {"rust", "fn main() { let x: i32 = 1; println!(\"{}\", x); }\n"},
      {"scss", "$c: red;\n.a { .b { color: $c; } }\n"},
      {"swift", "func f(a: Int) -> Int {\n    return a\n}\n"},
      {"typescript", "interface A { x: number }\nexport const f = (a: A): number => a.x;\n"},
      {"tsx", "const e = <div className=\"a\">hi</div>;\n"},
  };
  return m;
}

TEST(Grammars, EveryGrammarLoadsAndParsesItsSample) {
  // Equal sizes catch a sample left behind for a grammar that is gone; the lookup in the loop
  // catches a grammar that has no sample.
  ASSERT_EQ(tessarin::parsing::all_grammars().size(), samples().size());
  for (const auto& g : tessarin::parsing::all_grammars()) {
    SCOPED_TRACE(std::string(g.name));
    const TSLanguage* lang = g.language();
    ASSERT_NE(lang, nullptr);
    uint32_t abi = ts_language_abi_version(lang);
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    // The deleters free the parser and the tree even when a failed assertion returns early from
    // the test. The tree is declared later, so it is released first.
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    // Tree-sitter returns false here when the grammar's ABI version does not suit the linked
    // library.
    ASSERT_TRUE(ts_parser_set_language(parser.get(), lang));
    auto it = samples().find(std::string(g.name));
    ASSERT_NE(it, samples().end());
    const std::string& src = it->second;
    // The null argument means there is no earlier tree to reuse, so each sample is parsed from
    // scratch.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())), ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree.get());
    // The root's flag covers the whole tree, so an error in any nested node fails the check.
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
  }
}

TEST(Grammars, UnknownNameHasNoGrammar) {
  EXPECT_EQ(tessarin::parsing::grammar_by_name("cobol"), nullptr);
  // A known name must be found too; otherwise a lookup that returned null for everything would
  // pass.
  EXPECT_NE(tessarin::parsing::grammar_by_name("rust"), nullptr);
}

}  // namespace
