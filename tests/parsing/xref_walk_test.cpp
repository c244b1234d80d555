// The one-walk reference extraction gives what the former query extraction
// gave: the same records in the same order and the same aliases, for code
// that reaches every pattern of each language, and for broken code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "support/support.h"
#include "parsing/model.h"
#include "parsing/xref/node_patterns.h"
#include "parsing/xref/xref.h"

namespace tessarin::parsing {
namespace {

// The source is only a view, so the text behind it must outlive the case. The tables point at
// string literals; the broken variants point at a local string that lives until the check returns.
struct WalkCase {
  LanguageId language;
  std::string_view source;
};

// Puts one record on a line of text so that a failed comparison can be read. The " q=" part
// appears only when a qualified name is present, which keeps a record without one distinct from a
// record whose qualified name equals its plain name.
std::string describe(const ReferenceRecord& r) {
  return std::string(reference_kind_word(r.kind)) + " " + r.name.str() +
         (r.qualified_name ? " q=" + r.qualified_name->str() : std::string()) + " " + std::to_string(r.byte_start) +
         "-" + std::to_string(r.byte_end) + " L" + std::to_string(r.line_start) + "-" + std::to_string(r.line_end);
}

// Keeps the extraction's order and any duplicates, so comparing two of these lists also checks
// order and count.
std::vector<std::string> described(const ReferenceExtraction& e) {
  std::vector<std::string> out;
  for (const auto& r : e.references) out.push_back(describe(r));
  return out;
}

// Parses `source` and checks the walk against the queries; returns the walk's records.
std::vector<std::string> expect_walk_equals_query(const WalkCase& c) {
  TSParser* parser = ts_parser_new();
  // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(ts_parser_set_language(parser, grammar_for_language(c.language)));
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, c.source.data(), static_cast<std::uint32_t>(c.source.size()));
  const TSNode root = ts_tree_root_node(tree);
  // A TSNode refers into its tree, so both extractions have to run before ts_tree_delete. They
  // start from the same root, which leaves the extraction method as the only difference between
  // the two results.
  const ReferenceExtraction walked = extract_references(root, c.source, c.language);
  const ReferenceExtraction queried = extract_references_by_query(root, c.source, c.language);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  // The text comparison comes first for its readable output; the next one compares the records
  // themselves, which also covers anything the text leaves out.
  EXPECT_EQ(described(walked), described(queried));
  EXPECT_EQ(walked.references, queried.references);
  EXPECT_EQ(walked.import_aliases, queried.import_aliases);
  return described(walked);
}

// Sources that reach each language's patterns, several candidates of one
// pattern at one node included (dotted aliased imports, several bases).
const WalkCase kCases[] = {
    {LanguageId::Rust, R"(use std::collections::{HashMap as Map, btree_map::{self, Entry}};
use io;
use a::b::c as d;
const LIMIT: usize = 4;
static NAME: &str = "x";
struct Point<T> { x: T }
impl fmt::Display for Point<u8> { fn fmt(&self) -> usize { LIMIT } }
impl Clone for Box<dyn Send> {}
impl<T> io::Read for Point<T> {}
fn main() {
  let v = Vec::new();
  v.push(compute(LIMIT));
  println!("{}", helper(NAME));
  assert_eq!(std::mem::size_of::<u8>(), a::b(1));
  tokio::select! { x = fut(1) => go(x) }
  let m = Map::new();
}
macro_rules! mac { ($x:expr) => { inner($x) }; }
)"},
    {LanguageId::Python, R"(import os, pkg.util as u
import a.b.c as d
from ..core import load, x as y
from . import sibling
from pkg.sub import (one as two, three)
class Child(Base, mixins.Other, Third):
    def f(self, p: MyType) -> Ret:
        os.path.join(p)
        return helper(p)
)"},
    {LanguageId::JavaScript, R"(import React, { Component, useState as useS } from 'react';
const a = foo(1); obj.method(2); new Widget(3);
)"},
    {LanguageId::TypeScript, R"(import { A, B } from "./mod";
interface Shape { area(): number }
class Square extends Base implements Shape, Other<T> { size: Size; go(): Ret { return run(this.size); } }
let w = new Widget(); w.draw(); f<T>(x);
)"},
    {LanguageId::Go, R"(package main
import ("fmt"; m "math")
type S struct { f Field }
func (s *S) Do(x T) R { fmt.Println(x); return helper(m.Pi) }
)"},
    {LanguageId::Java, R"(import java.util.List;
import static java.lang.Math.max;
class Foo<T> extends Bar<T> implements Baz, a.b.Qux, Zed<String> {
  List<String> items = new ArrayList<>();
  void run(Param p) { items.add(p.name()); helper(); new Thing(); }
}
class Plain extends Base {}
)"},
    {LanguageId::C, R"(#include "local.h"
#include <stdio.h>
typedef struct node node_t;
static node_t *make(size_t n) { node_t *p = alloc(n); p->ops->run(p); printf("%d", p->v); return p; }
)"},
    {LanguageId::Cpp, R"(#include <vector>
#include "a.hpp"
class Derived : public Base, protected Other { std::vector<Item> items; };
template <typename T> T twice(T x) { return std::max(x, ns::inner::f(x)); }
int main() { Derived d; d.run(); obj->go(); call(1); std::sort(v.begin(), v.end()); }
)"},
    {LanguageId::Ruby, R"(require 'json'
require_relative "lib/x"
class Foo < Bar
  def go; obj.run(1); helper(2); Const::Inner.new; end
end
class Baz < Mod::Base; end
)"},
    {LanguageId::Php, R"(<?php
class A extends B implements C, D {
  function f(E $e): F { foo(); $this->bar(); G::baz(); \ns\qualified(); }
}
)"},
    {LanguageId::Swift, R"(import Foundation
import UIKit
class View: Base, Proto { var x: Model; func f() { obj.method(); self.x.run() } }
)"},
    {LanguageId::Kotlin, R"(import a.b.C
import d.E
class K : Base() { val x: Model = make(); fun f(p: Param) { p.run(); helper(p) } }
)"},
    {LanguageId::Perl, R"(require Foo::Bar;
my $o = Foo->new; $o->method(1); $o->other;
)"},
    {LanguageId::Elixir, R"(defmodule M do
  alias Foo.Bar
  import Baz
  use Qux
  def f(x), do: Enum.map(x, &helper/1) |> String.upcase() |> local(1)
end
)"},
    {LanguageId::CSharp, R"(using System; using A.B; class C : IFoo, Base<T> { Foo f; void M(Bar b) { b.Run(); Go(); new X(); } })"},
    {LanguageId::Dart, R"(import 'dart:core';
import 'package:x/y.dart' as y;
class A extends B { Map<String, C> m; void f() { print('x'); obj.method(1); obj?.maybe(2); a.b.c(3); g /* gap */ (4); } }
)"},
};

TEST(XrefWalk, EachLanguageGivesTheQueryRecordsInTheirOrder) {
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(std::string(language_name(c.language)));
    // Two empty results would compare equal, so this makes sure that the sample really produced
    // references.
    EXPECT_FALSE(expect_walk_equals_query(c).empty());
  }
}

TEST(XrefWalk, BrokenCodeGivesTheQueryRecordsToo) {
  // Cuts through each source give error and missing nodes at every depth.
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(std::string(language_name(c.language)));
    // Cuts fall at bytes 7, 20, 33 and so on, stopping before the end of the source. The steps are
    // fixed, so a failing cut comes back on every run.
    for (std::size_t cut = 7; cut < c.source.size(); cut += 13) {
      std::string broken(c.source.substr(0, cut));
      // The stray brackets are inserted at the cut and the rest of the source follows, so no
      // original text is lost: the broken string is 7 bytes longer, and what lies past the damage
      // still has to be parsed.
      broken += ") { ] (";
      broken += c.source.substr(cut, c.source.size() - cut);
      SCOPED_TRACE(broken);
      // The returned list is ignored on purpose, since a broken source may rightly hold no
      // references; only the agreement of the two methods counts.
      expect_walk_equals_query({c.language, broken});
    }
  }
}

// Parses `source` and checks the one walk against the symbol walk and the
// reference walk run apart; returns the number of references.
std::size_t expect_one_walk_equals_two(LanguageId language, std::string_view source) {
  // The same tree serves all three extractions, and it is deleted only after the last of them,
  // since the root node refers into it.
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, grammar_for_language(language)));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  const TSNode root = ts_tree_root_node(tree);
  const std::vector<SymbolRecord> symbols = extract_symbols(language, root, source);
  const ReferenceExtraction references = extract_references(root, source, language);
  ReferenceExtraction together;
  // The combined walk returns the symbols and fills the references through its last argument, so
  // each half can be compared with the walk that yields it alone.
  const std::vector<SymbolRecord> symbols_together = extract_symbols_and_references(root, source, language, together);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  EXPECT_EQ(symbols_together, symbols);
  EXPECT_EQ(described(together), described(references));
  EXPECT_EQ(together.references, references.references);
  EXPECT_EQ(together.import_aliases, references.import_aliases);
  // Taken from the separate reference walk, so a caller that checks the count does not rest on the
  // combined walk being right.
  return references.references.size();
}

TEST(XrefWalk, OneWalkGivesWhatTheSymbolAndReferenceWalksGaveApart) {
  // Python's decorated definitions and JavaScript's exports make their
  // extractors walk other nodes than the ones offered; a Java field
  // declaration and a C forward declaration are not walked below at all.
  const WalkCase more[] = {
      {LanguageId::Python, "@decorate(arg(1))\n@other\ndef f(x):\n    return g(x)\n\n"
                           "class C:\n    @property\n    def p(self): return h(self.q())\n"},
      {LanguageId::JavaScript, "export default function f() { return g(); }\nexport const a = () => h(1), b = k();\n"},
      {LanguageId::Java, "class A { private Map<String, B> m = make(List.of(c())), n; int[] x = {f()}; }"},
      {LanguageId::C, "struct S; typedef struct T { int a; } T; enum E { A = f(1) }; int g(void) { return h(); }"},
      {LanguageId::Html, "<div><script>f()</script><p>x</p></div>"},
      {LanguageId::Css, "a { color: red; } @media (x) { b { margin: 0 } }"},
  };
  // The two arrays differ in length and thus in type; wrapping them in spans gives the braced list
  // one element type to loop over.
  for (const auto& cases : {std::span<const WalkCase>(kCases), std::span<const WalkCase>(more)}) {
    for (const WalkCase& c : cases) {
      SCOPED_TRACE(std::string(language_name(c.language)));
      expect_one_walk_equals_two(c.language, c.source);
      // Same cuts as in the broken code test above, here putting error nodes in front of the
      // symbol extractors as well.
      for (std::size_t cut = 7; cut < c.source.size(); cut += 13) {
        std::string broken(c.source.substr(0, cut));
        broken += ") { ] (";
        broken += c.source.substr(cut, c.source.size() - cut);
        SCOPED_TRACE(broken);
        expect_one_walk_equals_two(c.language, broken);
      }
    }
  }
  // Real files of every language the fixtures hold.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testkit::fixtures_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    // The extension includes its dot, so a size below 2 means that there is none or that the name
    // ends in a bare dot. For the rest the dot is dropped before the lookup: ".rs" becomes "rs".
    if (ext.size() < 2) continue;
    const auto language = language_from_extension(std::string_view(ext).substr(1));
    if (!language || is_config_language(*language)) continue;
    // Binary mode keeps the bytes as they are on disk, without any newline translation that would
    // shift offsets.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    expect_one_walk_equals_two(*language, text);
    ++files;
  }
  // Guards against a pass that checked almost nothing, for example if the fixtures moved or the
  // filters above began to skip nearly every file.
  EXPECT_GT(files, 100u);
}

TEST(XrefWalk, OneWalkFindsTheReferencesPastTheSymbolWalksNestingLimit) {
  // Each call nests two levels of child walks: the symbol walk stops
  // descending far above the innermost calls, which still hold references.
  for (int depth : {100, 600, 1500}) {
    SCOPED_TRACE(depth);
    std::string source = "def outer():\n    return ";
    // For a depth of 2 the body becomes "return g(g(inner()))", which holds three calls: one for
    // each g and one for inner. This is why the expected count is the depth plus one.
    for (int i = 0; i < depth; ++i) source += "g(";
    source += "inner()";
    // Closes only the g calls, as inner already brings its own pair; a mismatch would turn the
    // source into broken code.
    source.append(static_cast<std::size_t>(depth), ')');
    source += "\n";
    EXPECT_EQ(expect_one_walk_equals_two(LanguageId::Python, source), static_cast<std::size_t>(depth) + 1);
  }
}

TEST(XrefWalk, PatternsAreCheckedAgainstTheGrammar) {
  using xref::NodePatterns;
  using xref::PatternRow;
  const TSLanguage* rust = grammar_for_language(LanguageId::Rust);
  // A misspelt kind would otherwise just never match and silently lose references, so it has to
  // fail when the patterns are built.
  EXPECT_THROW(NodePatterns(rust, {PatternRow{{{"no_such_kind"}}}}), std::logic_error);
  // Both node kinds exist in this grammar, which leaves the field name as the cause of the
  // failure.
  EXPECT_THROW(NodePatterns(rust, {PatternRow{{{"call_expression"}, {"identifier", "no_such_field"}}}}),
               std::logic_error);
  // A supertype is matched by the hidden node above a visible one, which the
  // walk does not see: it stands for its subtypes only in a field holding it.
  const TSLanguage* csharp = grammar_for_language(LanguageId::CSharp);
  EXPECT_THROW(NodePatterns(csharp, {PatternRow{{{"type"}}}}), std::logic_error);
  // The same supertype that was refused on its own is accepted here, because the parameter's
  // "type" field holds it.
  EXPECT_NO_THROW(NodePatterns(csharp, {PatternRow{{{"parameter"}, {"type", "type"}}}}));
  // Counterpart of the throwing Rust case: the same two kinds with a real field pass, so the
  // exception there does not come from the shape of the row.
  EXPECT_NO_THROW(NodePatterns(rust, {PatternRow{{{"call_expression"}, {"identifier", "function"}}}}));
}

}  // namespace
}  // namespace tessarin::parsing
