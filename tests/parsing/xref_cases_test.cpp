/*
 * Pins the references and import aliases that parsing yields for small sources in many languages,
 * and the expansion of Rust use trees. Reference cases go through parse_source; describe turns
 * each record into one line of text, and expect_references compares the lines in extraction order.
 * The expansion is checked with fixed cases, with random input against a slow second
 * implementation, and with very deep trees. The last tests cover byte ranges in invalid UTF-8,
 * parsing from several threads at once and a language the extractor refuses.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tree_sitter/api.h>

#include "common/text.h"
#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "parsing/parse.h"
#include "parsing/xref/xref.h"

namespace tessarin::parsing {
namespace {

// One reference as "<kind> <name>[ q=<qualified>][ @<text of range>] L<row>[-<row>]";
// the range text is shown only where it differs from the name.
std::string describe(const ReferenceRecord& r, std::string_view text) {
  // For a call to util::format_size on row 8 the line is "call format_size q=util::format_size
  // L8". It has no "@" part because the record's range covers just the name, while a use
  // declaration's range covers the whole path and is shown.
  std::string s = std::string(reference_kind_word(r.kind)) + " " + r.name;
  if (r.qualified_name) s += " q=" + *r.qualified_name;
  // The bounds are tested before substr, which throws when the start lies past the end of the
  // text. A bad range thus appears in the compared line as "<out of range>" and fails that one
  // case with a readable difference.
  std::string_view at = r.byte_start <= r.byte_end && r.byte_end <= text.size()
                            ? text.substr(r.byte_start, r.byte_end - r.byte_start)
                            : "<out of range>";
  if (at != r.name) s += " @" + std::string(at);
  s += " L" + std::to_string(r.line_start);
  // The second row is added only for ranges that span rows, so a reference that wrongly runs on to
  // another row changes its line.
  if (r.line_end != r.line_start) s += "-" + std::to_string(r.line_end);
  return s;
}

// One source and what it must yield. The title and source are views, here of string literals,
// which live as long as the program. The aliases map the local name to the name it stands for, as
// in Map to HashMap.
struct RefCase {
  std::string_view title;
  LanguageId language;
  std::string_view source;
  std::vector<std::string> references;  // in extraction order
  std::map<std::string, std::string> aliases;
};

// Fails a case on a parse error, on a syntax error in the fixture, or on a difference in the
// references or aliases. The title is traced so that a failure names its case.
void expect_references(const RefCase& c) {
  SCOPED_TRACE(std::string(c.title));
  auto parsed = parse_source(c.source, c.language);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // A fixture with syntax errors would test the parser's recovery as much as the extraction, so a
  // typo in a source is reported as such.
  EXPECT_FALSE(parsed->has_syntax_errors) << "fixture does not parse cleanly";
  std::vector<std::string> got;
  for (const auto& r : parsed->references) {
    got.push_back(describe(r, c.source));
    // The extractor must leave this field empty; it is checked here because describe doesn't print
    // it.
    EXPECT_FALSE(r.enclosing_symbol.has_value()) << "the index assigns enclosing symbols";
  }
  // Both lists must match in full, so order and duplicates count: a reference found twice needs
  // two lines.
  EXPECT_EQ(got, c.references);
  // Copying into a std::map makes the comparison independent of the order in which the parser
  // holds the aliases.
  std::map<std::string, std::string> aliases(parsed->import_aliases.begin(), parsed->import_aliases.end());
  EXPECT_EQ(aliases, c.aliases);
}

// The expected order isn't source order. Records from the syntax tree come first and those found
// by later scans follow, which is why, in the first case, helper on row 10 stands before
// format_size on row 8, and the value uses of MAX and COUNT come last.
TEST(XrefCases, Rust) {
  // Bare identifiers count as value uses where the source declares them as a const or static: MAX
  // and COUNT do in the first case, LIMIT doesn't in the case without constants. A renamed import
  // on its own, such as HashMap as Map, gives an alias but no import line, while a rename inside
  // braces gives both. In the case with generic arguments, one record keeps the full path and the
  // other starts at the "::" after them, hence the bare "::new".
  const RefCase cases[] = {
      {"use trees, aliases, trait impls, macro arguments and constants", LanguageId::Rust,
       R"~(use app::{io::{self, Read}, fmt};
use a::{b as c, d};
use std::collections::HashMap as Map;
const MAX: usize = 8;
static COUNT: u32 = 0;
impl Display for Point {
    fn go(&self, n: usize) {
        let v = Vec::new();
        println!("{}", util::format_size(n));
        if n > MAX { self.push(COUNT); }
        helper(n);
    }
}
)~",
       {
           "import self q=app::io::self @app::{io::{self, Read}, fmt} L0",
           "import Read q=app::io::Read @app::{io::{self, Read}, fmt} L0",
           "import fmt q=app::fmt @app::{io::{self, Read}, fmt} L0",
           "import b q=a::b @a::{b as c, d} L1",
           "import d q=a::d @a::{b as c, d} L1",
           "type_usage Display L5",
           "implements Display q=Point L5",
           "type_usage Point L5",
           "call new q=Vec::new L7",
           "macro_use println L8",
           "call push L9",
           "call helper L10",
           "call format_size q=util::format_size L8",
           "value_use MAX L9",
           "value_use COUNT L9",
       },
       {{"Map", "HashMap"}, {"c", "b"}}},
      {"the qualified-call scan: comments, strings and query calls do not count", LanguageId::Rust,
       R"~(// see a::b(x)
/// and c::d(y)
fn f() { let s = "a::b(x)"; m!(Vec::<T>::new(1)); Vec::<T>::new(2); }
)~",
       {
           "macro_use m L2",
           "type_usage Vec L2",
           "type_usage T L2",
           "call new q=Vec::<T>::new L2",
           "call new q=::new L2",
       },
       {}},
      {"calls with a turbofish", LanguageId::Rust,
       R"~(fn f(v: &[u8]) {
    let n = parse::<u32>(v);
    let (tx, rx) = mpsc::unbounded_channel::<i32>();
    let all = v.iter().collect::<Vec<u8>>();
}
)~",
       {
           "call parse L1",
           "call unbounded_channel q=mpsc::unbounded_channel L2",
           "call iter L3",
           "call collect L3",
           "type_usage Vec L3",
       },
       {}},
      {"calls in macro token trees are candidate calls", LanguageId::Rust,
       R"~(fn f(w: &mut W) {
    assert!(check(1));
    assert_eq!(w.flush_buf(2), 3);
    let v = vec![make(1), other::make(2)];
    select! { x = recv(rx) => go(x), }
    match_ast! { match node { ast::Fn(it) => visit(it), _ => () } }
    m!(fn inner(a) {}, if (a) {}, format!("{}", g(1)));
}
)~",
       {
           "type_usage W L0",
           "macro_use assert L1",
           "macro_use assert_eq L2",
           "macro_use vec L3",
           "macro_use select L4",
           "macro_use match_ast L5",
           "macro_use m L6",
           "call make q=other::make L3",
           "call Fn q=ast::Fn L5",
           // No "fn inner(", no keyword before a parenthesis, no macro name.
           "call check L1",
           "call flush_buf L2",
           "call make L3",
           "call recv L4",
           "call go L4",
           "call visit L5",
           "call g L6",
       },
       {}},
      {"scan paths: spaces before the parenthesis, a leading ::, odd quotes before", LanguageId::Rust,
       R"~(m!(::core::mem::swap (a, b));
m!(x::y(1), "a::b(2)", q::r(3));
m!('"', s::t(4));
)~",
       {
           "macro_use m L0",
           "macro_use m L1",
           "macro_use m L2",
           "call swap q=::core::mem::swap L0",
           "call y q=x::y L1",
           "call r q=q::r L1",
       },
       {}},
      {"no constants: identifiers yield no value uses", LanguageId::Rust, "fn f(n: i32) -> i32 { n + LIMIT }\n",
       {}, {}},
      {"paths that name without calling: constants, macros, attributes, $crate, a glob use", LanguageId::Rust,
       R"~(use crate::limits::*;
use std::collections::HashMap as Map;
#[tokio::test]
async fn t() {
    let n = crate::util::error::CONTEXT_MISSING + Self::X;
    assert_eq!(limits::MAX, <T as Tr>::a::B);
    tokio::select! { _ = f() => {} }
    let s = "crate::a::B"; // crate::c::D
    let p: Pin<&mut io::Stdin> = io::stdin(); g(Ordering::SeqCst);
}
macro_rules! cap { () => { $crate::limits::MAX + $x::y }; }
macro_rules! go { () => {{ use $crate::support::{poll_fn, Poll::Ready}; poll_fn(Ready) }}; }
)~",
       {
           "import * q=crate::limits::* @crate::limits::* L0",
           "macro_use assert_eq L5",
           "type_usage Pin L8",
           "type_usage Stdin L8",
           "call stdin q=io::stdin L8",
           "call g L8",
           "call f L6",
           "macro_use test q=tokio::test L2",
           "value_use CONTEXT_MISSING q=crate::util::error::CONTEXT_MISSING L4",
           "value_use MAX q=limits::MAX L5",
           "macro_use select q=tokio::select L6",
           "value_use SeqCst q=Ordering::SeqCst L8",
           "value_use MAX q=crate::limits::MAX L10",
           "import poll_fn q=crate::support::poll_fn @$crate::support::{poll_fn, Poll::Ready} L11",
           "import Ready q=crate::support::Poll::Ready @$crate::support::{poll_fn, Poll::Ready} L11",
       },
       {{"Map", "HashMap"}}},
      {"an underscore import binds no name: `_` is no alias of the trait", LanguageId::Rust,
       R"~(use std::io::Write as _;
use std::fmt::{Display as Shown, Debug as _};
fn f(v: Vec<_>) -> usize { let _ = v; 0 }
)~",
       {
           "import Display q=std::fmt::Display @std::fmt::{Display as Shown, Debug as _} L1",
           "import Debug q=std::fmt::Debug @std::fmt::{Display as Shown, Debug as _} L1",
           "type_usage Vec L2",
           "type_usage _ L2",
       },
       {{"Shown", "Display"}}},
  };
  for (const auto& c : cases) expect_references(c);
}

TEST(XrefCases, OtherLanguages) {
  // Import names are shortened forms of the path. In C the cut falls after the last "/" if there
  // is one and otherwise after the last ".", so "sys/types.h" gives types.h but "header.h" gives
  // h, and the angle form keeps its closing bracket, as in "h>". Python instead yields one import
  // for each step of a dotted path: from a.b import c gives a, a.b and a.b.c. The HTML, CSS and
  // SCSS cases expect empty lists.
  const RefCase cases[] = {
      {"Python imports, aliases, bases and annotations", LanguageId::Python,
       R"~(import numpy as np
import os.path
from os import path
from a.b import c as d
class Foo(Base, Mixin):
    def run(self, x: MyType):
        helper(x)
        self.go()
)~",
       {
           "import numpy L0",
           "import os L1",
           "import path q=os.path L1",
           "import os L2",
           "import path q=os.path L2",
           "import a L3",
           "import b q=a.b L3",
           "import c q=a.b.c L3",
           "implements Base q=Foo L4",
           "implements Mixin q=Foo L4",
           "type_usage MyType L5",
           "call helper L6",
           "call go L7",
       },
       {{"np", "numpy"}, {"d", "c"}}},
      {"Python relative imports name their module from the package", LanguageId::Python,
       R"~(from .utils import helper
from . import models
from ..core.db import session as s
from . import *
)~",
       {
           "import utils q=.utils L0",
           "import helper q=.utils.helper L0",
           "import models q=.models L1",
           "import core q=..core L2",
           "import db q=..core.db L2",
           "import session q=..core.db.session L2",
       },
       {{"s", "session"}}},
      {"JavaScript import sources keep their quotes in the qualified name", LanguageId::JavaScript,
       R"~(import Button from './components/Button';
import { Component } from 'react';
import fp from 'lodash/fp';
function f() { foo(); obj.method(); new Foo(); }
)~",
       {
           "import Button q='./components/Button' @'./components/Button' L0",
           "import Component L1",
           "import react @'react' L1",
           "import fp @'lodash/fp' L2",
           "call foo L3",
           "call method L3",
           "call Foo L3",
       },
       {}},
      {"TypeScript heritage and type identifiers", LanguageId::TypeScript,
       R"~(import { A } from "./a";
class Foo extends Bar implements Baz, Qux {
  m(p: MyType): void { go(); }
}
)~",
       {
           "import A L0",
           "import a q=\"./a\" @\"./a\" L0",
           "type_usage Foo L1",
           "implements Bar q=Foo L1",
           "implements Baz q=Foo L1",
           "type_usage Baz L1",
           "implements Qux q=Foo L1",
           "type_usage Qux L1",
           "type_usage MyType L2",
           "call go L2",
       },
       {}},
      {"Go imports and selector calls", LanguageId::Go,
       "package p\nimport (\n\t\"fmt\"\n\t\"net/http\"\n)\nfunc f(x MyType) { foo(); fmt.Println(x) }\n",
       {
           "import fmt @\"fmt\" L2",
           "import http @\"net/http\" L3",
           "type_usage MyType L5",
           "call foo L5",
           "call Println L5",
       },
       {}},
      {"Java: one extends and two implements give three records", LanguageId::Java,
       R"~(import java.util.ArrayList;
class Foo extends Base implements Bar, Baz {
  void m() { obj.println(); new ArrayList(); }
}
)~",
       {
           "import ArrayList q=java.util.ArrayList @java.util.ArrayList L0",
           "implements Base q=Foo L1",
           "type_usage Base L1",
           "implements Bar q=Foo L1",
           "type_usage Bar L1",
           "implements Baz q=Foo L1",
           "type_usage Baz L1",
           "call println L2",
           "call ArrayList L2",
           "type_usage ArrayList L2",
       },
       {}},
      {"C includes are cut at the last '/' or '.'", LanguageId::C,
       R"~(#include "header.h"
#include "sys/types.h"
#include <sys/types.h>
#include <stdio.h>
void f(MyStruct *s) { foo(); s->method(); s.field(); }
)~",
       {
           "import h q=\"header.h\" @\"header.h\" L0",
           "import types.h q=\"sys/types.h\" @\"sys/types.h\" L1",
           "import types.h> q=<sys/types.h> @<sys/types.h> L2",
           "import h> q=<stdio.h> @<stdio.h> L3",
           "type_usage MyStruct L4",
           "call foo L4",
           "call method L4",
           "call field L4",
       },
       {}},
      {"C++: a template name is a type twice; using declarations give no alias", LanguageId::Cpp,
       R"~(#include <vector>
using std::string;
class Foo : public Bar {
  void m() { foo(); obj.method(); std::sort(a, b); std::vector<int> v; }
};
)~",
       {
           "import <vector> L0",
           "call string L1",
           "type_usage Foo L2",
           "implements Bar q=Foo L2",
           "type_usage Bar L2",
           "call foo L3",
           "call method L3",
           "call sort L3",
           "type_usage vector L3",
           "type_usage vector L3",
       },
       {}},
      {"C# usings, base lists and typed members", LanguageId::CSharp,
       R"~(using System.Text;
using Foo = global::Bar;
class Svc : IBar, Base<int>, Ns.Other {
  private ILogger _log;
  public Repo Data { get; set; }
  Svc(IClock clock) { obj.Method(); Run(); var x = new Widget(); }
}
)~",
       {
           "import Text q=System.Text @System.Text L0",
           "import Foo L1",
           "import Bar q=global::Bar @global::Bar L1",
           "implements IBar q=Svc L2",
           "implements Base<int> q=Svc L2",
           "implements Ns.Other q=Svc L2",
           "type_usage ILogger L3",
           "type_usage Repo L4",
           "type_usage IClock L5",
           "call Method L5",
           "call Run L5",
           "type_usage var L5",
           "call Widget L5",
       },
       {}},
      {"Ruby: require predicate, receiver calls twice, superclasses", LanguageId::Ruby,
       R"~(require 'json'
require_relative 'lib/thing'
load 'x.rb'
class Foo < Bar
end
class Baz < Mod::Base
end
obj.run
go()
)~",
       {
           "call require L0",
           "import require L0",
           "call require_relative L1",
           "import require_relative L1",
           "call load L2",
           "type_usage Foo L3",
           "implements Bar q=Foo L3",
           "type_usage Bar L3",
           "type_usage Baz L5",
           "implements Mod::Base q=Baz L5",
           "type_usage Mod L5",
           "type_usage Base L5",
           "call run L7",
           "call run L7",
           "call go L8",
       },
       {}},
      {"PHP never yields imports", LanguageId::Php,
       R"~(<?php
use App\Models\User;
class Foo extends Base implements Bar {
  function m(Baz $b) { helper(); $this->go(); Foo::make(); }
}
)~",
       {
           "implements Base q=Foo L2",
           "implements Bar q=Foo L2",
           "type_usage Baz L3",
           "call go L3",
           "call make L3",
       },
       {}},
      {"Swift calls come only from navigation expressions", LanguageId::Swift,
       R"~(import Foundation
class Foo: Bar, Proto {
  func m(x: MyType) { obj.method(); plain() }
}
)~",
       {
           "import Foundation L0",
           "implements Bar q=Foo L1",
           "type_usage Bar L1",
           "implements Proto q=Foo L1",
           "type_usage Proto L1",
           "type_usage MyType L2",
           "call obj L2",
       },
       {}},
      {"Kotlin imports and calls", LanguageId::Kotlin,
       "import kotlin.collections.List\nfun f(x: MyType) { foo(); obj.method() }\n",
       {
           "import List q=kotlin.collections.List @kotlin.collections.List L0",
           "type_usage MyType L1",
           "call foo L1",
           "call obj L1",
       },
       {}},
      {"Dart calls are names followed by an argument selector", LanguageId::Dart,
       R"~(import 'dart:core';
import 'package:foo/bar.dart' as b;
void main() {
  print('x');
  obj.method(1);
  obj?.m();
  var x = Foo();
  List<int> l;
}
)~",
       {
           "import dart:core @'dart:core' L0",
           "import bar.dart q='package:foo/bar.dart' @'package:foo/bar.dart' L1",
           "call print L3",
           "call method L4",
           "call m L5",
           "call Foo L6",
           "type_usage List L7",
           "type_usage int L7",
       },
       {}},
      {"Perl yields only method calls and requires", LanguageId::Perl,
       "require Foo::Bar;\nuse Baz::Qux;\nrequire \"x.pl\";\n$obj->method(1);\nFoo->new;\nplain(1);\n",
       {
           "import Bar q=Foo::Bar @Foo::Bar L0",
           "call method L3",
           "call new L4",
       },
       {}},
      {"Elixir: any call with an alias argument imports it", LanguageId::Elixir,
       R"~(defmodule M do
  alias Foo.Bar
  def f, do: Enum.map(x) && my_func()
end
)~",
       {
           "call defmodule L0",
           "import M L0",
           "call alias L1",
           "import Bar q=Foo.Bar @Foo.Bar L1",
           "call def L2",
           "call map L2",
           "call my_func L2",
       },
       {}},
      {"HTML has no query", LanguageId::Html, "<a href=\"x\"><script>foo()</script></a>\n", {}, {}},
      {"CSS has no query", LanguageId::Css, "a { color: red; }\n", {}, {}},
      {"SCSS has no query", LanguageId::Scss, "@use 'x';\na { b: c; }\n", {}, {}},
  };
  // Each case is parsed on its own, so a failure in one language doesn't keep the later ones from
  // being checked.
  for (const auto& c : cases) expect_references(c);
}

// The expansion as the rules read, one level at a time: each group's inner
// text is copied and rescanned, quadratic in the nesting. The oracle for the
// one-pass expand_use_tree.
std::vector<std::string> expand_use_tree_by_levels(std::string_view input) {
  std::vector<std::string> out;
  // A stack of texts still to be read, each already carrying its full prefix. It starts with the
  // whole input and the loop ends when it is empty.
  std::vector<std::string> pending{std::string(input)};
  while (!pending.empty()) {
    // The text is moved out before the pop because the views below point into it; item has to stay
    // alive until the end of the iteration.
    std::string item = std::move(pending.back());
    pending.pop_back();
    std::string_view t = text::trim(item);
    auto open = t.find('{');
    // The group is closed by the last "}" in the text, not by the matching one. In "a::{b}, c}"
    // the inner text is therefore "b}, c".
    auto close = open == std::string_view::npos ? std::string_view::npos : t.rfind('}');
    // Without a usable pair of braces the text is a leaf and is kept whole. This includes "a::}{",
    // where the only "}" stands before the "{".
    if (close == std::string_view::npos || close < open) {
      // A leaf is cut at its first " as ", so "a::b as c" gives "a::b". Since prefixes were joined
      // on beforehand, an alias in a prefix cuts there: "x as y::{a, b}" becomes "x as y::a" and
      // "x as y::b", and both end as "x".
      auto as = t.find(" as ");
      if (as != std::string_view::npos) t = text::trim(t.substr(0, as));
      out.emplace_back(t);
      continue;
    }
    // Trailing "::" pairs are stripped so that the join below adds exactly one. For "a:::{:{x}}"
    // the prefix becomes "a:" and the piece ":{x}", joined as "a::::{x}"; on the next round the
    // prefix shrinks to "a", and the result is "a::x".
    std::string_view prefix = text::trim(t.substr(0, open));
    while (prefix.size() >= 2 && prefix.substr(prefix.size() - 2) == "::") prefix.remove_suffix(2);
    std::string_view inner = t.substr(open + 1, close - open - 1);
    // The pieces are copied into strings of their own because they outlive item, which the views
    // refer to.
    std::vector<std::string> joined;
    int depth = 0;
    std::size_t piece_start = 0;
    // The index runs one past the end so that the last piece, which has no comma after it, is also
    // taken. At that position the size test comes first and inner[i] isn't read.
    for (std::size_t i = 0; i <= inner.size(); ++i) {
      // A comma splits only at depth 0. In "io::{self, Read}, fmt" the first comma is inside a
      // nested group, so the pieces are "io::{self, Read}" and "fmt".
      if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
        std::string_view piece = text::trim(inner.substr(piece_start, i - piece_start));
        // Blank pieces from doubled or trailing commas are dropped, so "a::{,  ,b,}" gives just
        // "a::b" and "a:: {}" gives nothing.
        if (!piece.empty()) {
          // An empty prefix adds no "::", so a tree that starts with a brace, such as "{a,
          // b::{c}}", yields "a" and not "::a".
          joined.push_back(prefix.empty() ? std::string(piece) : std::string(prefix) + "::" + std::string(piece));
        }
        piece_start = i + 1;
      } else if (inner[i] == '{') {
        ++depth;
      } else if (inner[i] == '}') {
        // The depth stops at 0 on a stray "}". If it went to -1, the comma in "b}, c" would no
        // longer split and the path "a::c" would be lost.
        if (depth > 0) --depth;
      }
    }
    // Pushed in reverse because the stack gives back the last entry first; the paths then come out
    // in source order.
    for (auto it = joined.rbegin(); it != joined.rend(); ++it) pending.push_back(std::move(*it));
  }
  return out;
}

// Fixed inputs with hand-written results. They hold both implementations to the same answers, so
// the level-by-level version is itself checked before the random test relies on it.
TEST(XrefCases, ExpandUseTree) {
  const struct {
    std::string_view text;
    std::vector<std::string> paths;
  } cases[] = {
      {"app::{io::{self, Read}, fmt}", {"app::io::self", "app::io::Read", "app::fmt"}},
      {"a::{b as c, d}", {"a::b", "a::d"}},
      {"  std::collections::HashMap as Map ", {"std::collections::HashMap"}},
      {"{a, b::{c}}", {"a", "b::c"}},
      {"a:: {}", {}},
      {"a::{,  ,b,}", {"a::b"}},
      {"a::}{", {"a::}{"}},
      // Malformed trees keep the rules' reading: the last '}' closes, a
      // stray '}' never drops the depth below 0, text after a piece's
      // group is dropped, and a prefix's " as " cuts every path.
      {"a::{b}, c}", {"a::b}", "a::c"}},
      {"a::{b::{c}d, e}", {"a::b::c", "a::e"}},
      {"a::{b::{c}d{e, f}", {"a::b::c"}},
      {"x as y::{a, b}", {"x", "x"}},
      {"a:::{:{x}}", {"a::x"}},
      {"a::{b}}}, c", {"a::b}}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Comparing both with the written paths tells which one is wrong; comparing them with each
    // other would show just that they differ.
    EXPECT_EQ(expand_use_tree(c.text), c.paths);
    EXPECT_EQ(expand_use_tree_by_levels(c.text), c.paths);
  }
  // Groups without a prefix add nothing to the path, so 2,000 nested braces around b still give
  // "a::b". Only the one-pass version is run, as the other would copy the remaining text again at
  // every level.
  std::string deep = "a::" + std::string(2000, '{') + "b" + std::string(2000, '}');
  EXPECT_EQ(expand_use_tree(deep), std::vector<std::string>{"a::b"});
}

// Compares the two implementations on generated text, where nobody has written down the result.
// What they agree on is only as good as the fixed cases above; what they differ on is printed with
// the input.
TEST(XrefCases, ExpandUseTreeAgreesWithTheLevelByLevelReading) {
  // Short random texts over the characters the rules look at, then random
  // well-formed trees with aliases, nested groups and spacing.
  const std::string_view tokens[] = {"a", "b", "self", "::", ":", ",", "{", "}", " ", " as ", "\t", "\xC2\xA0"};
  // The seed is fixed, and the standard defines this engine's output, so each run produces the
  // same texts and a failure can be repeated.
  std::mt19937 rng(20261216);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Joins 0 to 23 tokens, so the empty text is tried too. Most of these texts have unbalanced
    // braces or stray colons, which exercises the handling of malformed trees.
    for (int k = static_cast<int>(rng() % 24); k > 0; --k) text += tokens[rng() % std::size(tokens)];
    // Stops at the first difference; the quotes around the printed text make leading and trailing
    // blanks visible.
    ASSERT_EQ(expand_use_tree(text), expand_use_tree_by_levels(text)) << '"' << text << '"';
  }
  // Builds a tree by recursion. A lambda can't name itself, so it is handed in as self, and depth
  // counts down to 0, which bounds the nesting.
  auto tree = [&](auto&& self, int depth) -> std::string {
    std::string s = "m" + std::to_string(rng() % 9);
    // The alias is added before it is decided whether a group follows, so some prefixes carry an "
    // as " as well, which cuts every path below them.
    if (rng() % 4 == 0) s += " as x";
    if (depth == 0 || rng() % 3 == 0) return s;
    s += rng() % 2 ? "::{" : ":: { ";
    // Picks one to four children, k running from at most 3 down to 0, with a comma after all but
    // the last. The group is therefore not empty, though it may end in a trailing comma from the
    // line below.
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) s += self(self, depth - 1) + (k > 0 ? ", " : "");
    return s + (rng() % 2 ? "}" : ",}");
  };
  for (int n = 0; n < 2000; ++n) {
    std::string text = tree(tree, 6);
    ASSERT_EQ(expand_use_tree(text), expand_use_tree_by_levels(text)) << text;
  }
  // 30,000 levels, one leaf at the bottom: the path of every segment.
  std::string deep = "use_root";
  std::string expected = "use_root";
  for (int i = 0; i < 30'000; ++i) {
    deep += "::{m" + std::to_string(i);
    expected += "::m" + std::to_string(i);
  }
  // One closing brace for each group opened in the loop; the root has no group of its own beyond
  // the first of these.
  deep += std::string(30'000, '}');
  // The single path is shorter than the text itself, so the limit of 16 times the text doesn't
  // come into play here.
  EXPECT_EQ(expand_use_tree(deep), std::vector<std::string>{expected});
}

// A leaf at every level repeats each level's prefix: 10,000 levels would
// expand to half a gigabyte. The paths stop at 16 times the text.
TEST(XrefCases, ExpandUseTreeStopsAtItsByteBound) {
  // The text has the shape "r::{a0, m0::{a1, m1::{ ... z}}}": a leaf and a nested group at each
  // level.
  std::string text = "r::{";
  for (int i = 0; i < 10'000; ++i) text += "a" + std::to_string(i) + ", m" + std::to_string(i) + "::{";
  // Closes the 10,000 groups opened in the loop and the one that follows r, hence one brace more
  // than the loop count.
  text += "z" + std::string(10'001, '}');
  auto paths = expand_use_tree(text);
  // An empty result would skip the loop below and leave the order of the paths unchecked.
  ASSERT_FALSE(paths.empty());
  std::string prefix = "r";
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Path i goes through the groups before it and ends in its own leaf; for i = 2 it is
    // "r::m0::m1::a2". This proves that the kept paths are the first ones, complete and in order,
    // and that the cut falls between paths.
    ASSERT_EQ(paths[i], prefix + "::a" + std::to_string(i));
    bytes += paths[i].size();
    // Extended after the check, so that when the loop ends prefix belongs to the first path that
    // was left out. The closing check adds 3 for "::a" and the digits of its number to get that
    // path's length.
    prefix += "::m" + std::to_string(i);
  }
  // The bound applies to the sum of the path lengths, not to their count, and is measured against
  // the input's size.
  EXPECT_LE(bytes, 16 * text.size());
  // The next path would have crossed the bound.
  EXPECT_GT(bytes + prefix.size() + 3 + std::to_string(paths.size()).size(), 16 * text.size());

  // Below the bound nothing is cut: every level's leaf and the bottom one.
  std::string small = "r::{";
  for (int i = 0; i < 50; ++i) small += "a" + std::to_string(i) + ", m" + std::to_string(i) + "::{";
  small += "z" + std::string(51, '}');
  // Fifty leaves a0 to a49 and the z at the bottom make 51 paths.
  EXPECT_EQ(expand_use_tree(small).size(), 51u);
}

// Ranges must refer to the bytes of the file as given, although the parser may work on a decoded
// text in which an invalid byte takes more room.
TEST(XrefCases, RangesOfInvalidUtf8FilesSliceTheRawBytes) {
  // One invalid byte before the call shifts decoded offsets by two.
  std::string raw = "// \xff\nfn f() { helper(); }\n";
  auto parsed = parse_source_bytes(raw, LanguageId::Rust);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Stops the test if the count is wrong, as the next line reads the first element.
  ASSERT_EQ(parsed->references.size(), 1u);
  const auto& r = parsed->references[0];
  EXPECT_EQ(r.name, "helper");
  // The call starts at byte 14 of the raw text. With an offset shifted by two, the same slice
  // would read "lper()".
  EXPECT_EQ(raw.substr(r.byte_start, r.byte_end - r.byte_start), "helper");
  EXPECT_EQ(r.line_start, 1u);
}

// Eight threads parse the same two sources at once, and each must get the full set of references.
// A thread that saw half-prepared shared state would come up with another count.
TEST(XrefCases, ConcurrentFirstUsesShareOneCompilation) {
  const std::string_view rust = "use a::{b, c};\nfn f() { g(); m!(x::y(1)); }\n";
  const std::string_view ruby = "require_relative 'a'\nobj.run\n";
  // Sized before the threads start and not resized afterwards. Each thread writes its own element,
  // so the results need no lock.
  std::vector<std::size_t> counts(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is captured by reference and stays alive until the joins.
    threads.emplace_back([&, i] {
      auto a = parse_source(rust, LanguageId::Rust);
      auto b = parse_source(ruby, LanguageId::Ruby);
      // Packs both counts into one number: 5 Rust and 4 Ruby references give 5 * 10 + 4 = 54. A
      // failed parse counts as 100, so a failure in Ruby alone gives 150 and one in Rust alone
      // 1004.
      counts[i] = (a.ok() ? a->references.size() : 100) * 10 + (b.ok() ? b->references.size() : 100);
    });
  }
  // The joins must come before the counts are read, and before the vectors and sources the threads
  // refer to go out of scope.
  for (auto& t : threads) t.join();
  // Rust: two imports, g, the macro m, the scanned y; Ruby: call and import
  // of require_relative, two calls of run.
  for (std::size_t c : counts) EXPECT_EQ(c, 54u);
}

// A configuration language handed to the extractor is a caller's mistake and raises
// std::logic_error instead of giving an empty list, unlike the HTML and CSS cases above.
TEST(XrefCases, ConfigLanguagesAreRefused) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar_for_language(LanguageId::Rust));
  // Parsing an empty text still gives a tree with a root node. Rust is used just to obtain that
  // node; the refusal depends on the language passed to extract_references.
  TSTree* tree = ts_parser_parse_string(parser, nullptr, "", 0);
  // The macro catches the exception, and a failed expectation doesn't leave the test, so the tree
  // and parser below are released in either case.
  EXPECT_THROW(extract_references(ts_tree_root_node(tree), "", LanguageId::Json), std::logic_error);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
}  // namespace tessarin::parsing
