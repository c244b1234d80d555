/*
 * Checks the symbols found in PHP source: their kind, depth, lines, exact text and doc comment.
 * The longer sources are constants, from which block_of cuts the expected text of a multi-line
 * symbol, so a row need not repeat it. The line numbers in the rows count from 0 and are written
 * by hand, so a line added to a source shifts the rows after it.
 */
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "symbol_cases.h"

namespace tessarin::parsing {
namespace {

using testkit::SymbolCase;
using K = SymbolKind;

// The namespace adds no level, so Shape, Suit and Base are at depth 0. Depth grows through
// classes, methods and functions: Base 0, area 1, helper 2.
constexpr std::string_view kNamespaced = R"(<?php
namespace App {
    interface Shape { public function area(): float; }
    enum Suit: string
    {
        case Hearts = 'H';
        const Wild = self::Hearts;
        public function label(): string { return 'x'; }
    }
    abstract class Base implements Shape
    {
        const X = 1;
        private int $p = 0;
        public function area(): float
        {
            function helper() {}
            $f = function () {};
            $g = fn () => 1;
            return new class { public function m() {} };
        }
    }
}
)";

constexpr std::string_view kDocs = R"(<?php
/**
 * A widget.
 */
#[Entity]
final class Widget
{
    /** Size. */
    public function size() {}

    // plain
    public function plain() {}

    /* block */
    public function block() {}

    # hash
    public function hash() {}

    /** detached */

    public function detached() {}
}
/** same line */ function inline() {}
)";

// The text from `head` to the end of the first (or, with `last`, the last)
// `tail` after it.
std::string_view block_of(std::string_view text, std::string_view head, std::string_view tail,
                          bool last = false) {
  std::size_t start = text.find(head);
  std::size_t end = last ? text.rfind(tail) : text.find(tail, start);
  // The last test matters with rfind, which searches the whole text and can find a tail before the
  // head. Returning a marker makes the comparison fail visibly, where substr with npos would
  // throw.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    return "<missing>";
  }
  // The tails carry their indentation, so "\n    }" matches only a brace indented by exactly four
  // spaces and passes over deeper ones.
  return text.substr(start, end + tail.size() - start);
}

TEST(PhpSymbols, Table) {
  const SymbolCase cases[] = {
      {"trait method and top-level function",
       "<?php\ntrait T { function f() {} }\nfunction g() {}\n",
       {
           {"T", K::Trait, 0, 1, 1, "trait T { function f() {} }"},
           {"f", K::Method, 1, 1, 1, "function f() {}"},
           {"g", K::Function, 0, 2, 2, "function g() {}"},
       }},
      {"namespaces, constants, properties, cases and closures yield nothing",
       kNamespaced,
       {
           {"Shape", K::Interface, 0, 2, 2, "interface Shape { public function area(): float; }"},
           {"area", K::Method, 1, 2, 2, "public function area(): float;"},
           {"Suit", K::Enum, 0, 3, 8, block_of(kNamespaced, "enum Suit", "\n    }")},
           {"label", K::Method, 1, 7, 7, "public function label(): string { return 'x'; }"},
           {"Base", K::Class, 0, 9, 20, block_of(kNamespaced, "abstract class", "\n    }", true)},
           {"area", K::Method, 1, 13, 19,
            block_of(kNamespaced, "public function area(): float\n", "\n        }")},
           {"helper", K::Function, 2, 15, 15, "function helper() {}"},
           // An anonymous class is no symbol node: its methods keep its depth.
           {"m", K::Method, 2, 18, 18, "public function m() {}"},
       }},
      {"text around the PHP tags",
       R"(<!doctype html>
<?php function before() {} ?>
<p>between</p>
<?php
class Late {}
)",
       {
           {"before", K::Function, 0, 1, 1, "function before() {}"},
           {"Late", K::Class, 0, 4, 4, "class Late {}"},
       }},
      {"only /** comments document",
       kDocs,
       {
           {"Widget", K::Class, 0, 4, 22, block_of(kDocs, "#[Entity]", "\n}"),
            "/**\n * A widget.\n */"},
           {"size", K::Method, 1, 8, 8, "public function size() {}", "/** Size. */"},
           {"plain", K::Method, 1, 11, 11, "public function plain() {}"},
           {"block", K::Method, 1, 14, 14, "public function block() {}"},
           {"hash", K::Method, 1, 17, 17, "public function hash() {}"},
           {"detached", K::Method, 1, 21, 21, "public function detached() {}"},
           {"inline", K::Function, 0, 23, 23, "function inline() {}", "/** same line */"},
       }},
  };
  for (const auto& c : cases) testkit::expect_symbols(LanguageId::Php, c);
}

}  // namespace
}  // namespace tessarin::parsing
