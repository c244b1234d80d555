/*
 * Checks which symbols parse_source finds in Ruby text, with their kind, depth, line span, exact
 * source and attached comment. One table holds the sources and the expected rows, and the loop
 * under it hands each case to testkit::expect_symbols, which parses the source and compares the
 * symbols by position. Lines count from 0, and depth counts the enclosing symbols, so a construct
 * that yields no symbol adds no level.
 */
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

constexpr std::string_view kOuter = R"(module Outer
  class Inner < Base
    def initialize(x)
      @x = x
    end

    def sq(y) = y * y

    class << self
      def build; end
    end
  end
end)";

TEST(RubySymbols, Table) {
  // Rows stand in source order, a parent before its children, because they are compared index by
  // index. A row without the last field asserts that no comment is attached, as for undocumented,
  // which a blank line parts from the comment above.
  const SymbolCase cases[] = {
      {"module, class, method, singleton method",
       "module M; class C; def a; end; def self.b; end; end; end",
       {
           {"M", K::Module, 0, 0, 0, "module M; class C; def a; end; def self.b; end; end; end"},
           {"C", K::Class, 1, 0, 0, "class C; def a; end; def self.b; end; end"},
           {"a", K::Method, 2, 0, 0, "def a; end"},
           {"b", K::Function, 2, 0, 0, "def self.b; end"},
       }},
      {"a class or module named by a scope resolution keeps it whole",
       "class A::B < C; def m; end; end\nmodule X::Y::Z; def self.s; end; end\nclass ::Top; end",
       {
           {"A::B", K::Class, 0, 0, 0, "class A::B < C; def m; end; end"},
           {"m", K::Method, 1, 0, 0, "def m; end"},
           {"X::Y::Z", K::Module, 0, 1, 1, "module X::Y::Z; def self.s; end; end"},
           {"s", K::Function, 1, 1, 1, "def self.s; end"},
           {"::Top", K::Class, 0, 2, 2, "class ::Top; end"},
       }},
      {"multi-line definitions; class << self is no symbol node",
       kOuter,
       {
           {"Outer", K::Module, 0, 0, 12, kOuter},
           {"Inner", K::Class, 1, 1, 11, "class Inner < Base\n    def initialize(x)\n      @x = x\n    end\n\n"
            "    def sq(y) = y * y\n\n    class << self\n      def build; end\n    end\n  end"},
           {"initialize", K::Method, 2, 2, 4, "def initialize(x)\n      @x = x\n    end"},
           {"sq", K::Method, 2, 6, 6, "def sq(y) = y * y"},
           {"build", K::Method, 2, 9, 9, "def build; end"},
       }},
      {"operator methods have no identifier name",
       R"(class V
  def ==(other); end
  def to_s; end
end
)",
       {
           {"V", K::Class, 0, 0, 3, "class V\n  def ==(other); end\n  def to_s; end\nend"},
           {"to_s", K::Method, 1, 2, 2, "def to_s; end"},
       }},
      // The grammar puts a comment before a class's first statement into the
      // class node itself, so it is no sibling of the first method.
      {"every comment directly above counts",
       R"(# first line
# second line
def documented; end

# detached

def undocumented; end
=begin
block doc
=end
def block_doc; end
class Holder
  # above the first method
  def first; end
  # above the second
  def second; end
end
)",
       {
           {"documented", K::Method, 0, 2, 2, "def documented; end", "# first line\n# second line"},
           {"undocumented", K::Method, 0, 6, 6, "def undocumented; end"},
           {"block_doc", K::Method, 0, 10, 10, "def block_doc; end", "=begin\nblock doc\n=end"},
           {"Holder", K::Class, 0, 11, 16,
            "class Holder\n  # above the first method\n  def first; end\n"
            "  # above the second\n  def second; end\nend"},
           {"first", K::Method, 1, 13, 13, "def first; end", "# above the first method"},
           {"second", K::Method, 1, 15, 15, "def second; end", "# above the second"},
       }},
  };
  // A fatal mismatch leaves only the current expect_symbols call, so the remaining cases still
  // run.
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::Ruby, c);
}

}  // namespace
}  // namespace tessarin::parsing
