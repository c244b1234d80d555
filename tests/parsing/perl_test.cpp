/*
 * Checks which packages and subs Perl source yields as symbols, each row giving kind, name, depth,
 * and first and last line counted from 0. Only a package with a block and an enclosing sub add a
 * level.
 */
#include <gtest/gtest.h>

#include "parsing/langs_misc_cases.h"

namespace tessarin::parsing {
namespace {

using testcases::SymbolCase;
using K = SymbolKind;

TEST(PerlSymbols, PackagesAndSubs) {
  const SymbolCase cases[] = {
      {"statement packages and subs",
       R"(package Foo::Bar;
use strict;
# Runs it.
sub run { my $x = shift; return $x; }
sub with_proto($$) { }
my $anon = sub { 1 };
package main;
)",
       // A statement package does not enclose the subs after it.
       {{K::Module, "Foo::Bar", 0, 0, 0},
        {K::Function, "run", 0, 3, 3},
        {K::Function, "with_proto", 0, 4, 4},
        {K::Module, "main", 0, 6, 6}}},
      {"block packages nest one level",
       R"(package Outer 1.2 {
    sub inner {
        sub nested { 1 }
    }
    package Outer::Deep {
        sub leaf { }
    }
}
)",
       {{K::Module, "Outer", 0, 0, 7},
        {K::Function, "inner", 1, 1, 3},
        {K::Function, "nested", 2, 2, 2},
        {K::Module, "Outer::Deep", 1, 4, 6},
        {K::Function, "leaf", 2, 5, 5}}},
      {"comments never document a sub",
       R"(# Doc line one
# Doc line two
sub documented { }
=pod

Text

=cut
sub after_pod { }
)",
       {{K::Function, "documented", 0, 2, 2}, {K::Function, "after_pod", 0, 8, 8}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Perl, c);
}

}  // namespace
}  // namespace tessarin::parsing
