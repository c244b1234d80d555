/*
 * Checks how a selector made of a name, an optional kind word and an optional 1-based line picks
 * one symbol from a file's list. The result is a single symbol with its position, a set of tied
 * candidate rows, or nothing. Tables of hand-built symbols cover ranking, looser name readings,
 * scopes and receivers; fixture projects then repeat some of this on extracted symbols, and a
 * random run checks that each answer agrees with its selector. Scopes depend on depth and byte
 * ranges, so the helpers that build symbols must keep these consistent with each other.
 */
#include "live_index/version/disambiguation.h"

#include <gtest/gtest.h>

#include <random>

#include "live_index/build/load.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

using parsing::SymbolKind;
using parsing::SymbolRecord;
using Outcome = SymbolResolution::Outcome;

// Takes a 0-based row and gives the symbol a four-row span, so a table row can ask for a line
// inside the body. Depth and byte range keep their defaults. For rows near the 32-bit top,
// line_end wraps around, which is defined for unsigned values.
SymbolRecord sym(std::string name, SymbolKind kind, std::uint32_t line) {
  SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.line_start = line;
  s.line_end = line + 3;
  return s;
}

struct Case {
  const char* label;
  std::vector<SymbolRecord> symbols;
  std::string name;
  std::optional<std::string> kind;
  // 1-based, unlike the rows in symbols and candidates: 10 selects the symbol on row 9.
  std::optional<std::uint32_t> line;
  Outcome outcome;
  std::size_t found = 0;                 // position, for Found
  std::vector<std::uint32_t> candidates;  // 0-based, for Ambiguous
};

// Name, kind and line narrow the list, then rank breaks ties: struct and class come before
// functions and methods, which come before constants and Type symbols. Rank decides only when one
// symbol stands alone at the top. Otherwise the rows of all matches are listed, lower ranks
// included, as {0, 1, 2} for two functions and a constant.
TEST(ResolveSymbolSelector, StagesAndPriorities) {
  constexpr auto F = SymbolKind::Function, M = SymbolKind::Method, S = SymbolKind::Struct, C = SymbolKind::Class,
                 K = SymbolKind::Constant, I = SymbolKind::Impl, T = SymbolKind::Type, O = SymbolKind::Other;
  const std::vector<Case> cases = {
      {"struct beats constructor", {sym("Foo", S, 1), sym("Foo", M, 5)}, "Foo", {}, {}, Outcome::Found, 0},
      {"two methods tie", {sym("new", M, 3), sym("new", M, 9)}, "new", {}, {}, Outcome::Ambiguous, 0, {3, 9}},
      {"line picks one", {sym("new", M, 3), sym("new", M, 9)}, "new", {}, 10, Outcome::Found, 1},
      {"class alone wins", {sym("run", F, 1), sym("run", C, 4), sym("run", F, 8)}, "run", {}, {}, Outcome::Found, 1},
      {"kind keeps only fns", {sym("run", F, 1), sym("run", C, 4), sym("run", F, 8)}, "run", "fn", {},
       Outcome::Ambiguous, 0, {1, 8}},
      {"kind and line", {sym("run", F, 1), sym("run", C, 4), sym("run", F, 8)}, "run", "fn", 9, Outcome::Found, 2},
      {"kind word in any case", {sym("run", F, 1), sym("run", C, 4)}, "run", "FN", {}, Outcome::Found, 0},
      {"longer kind word", {sym("run", F, 1)}, "run", "fns", {}, Outcome::NotFound},
      {"function or method words", {sym("run", M, 1)}, "run", "method", {}, Outcome::NotFound},
      {"two structs tie", {sym("Node", S, 2), sym("Node", S, 20)}, "Node", {}, {}, Outcome::Ambiguous, 0, {2, 20}},
      {"struct over const and fn", {sym("X1", K, 0), sym("X1", F, 2), sym("X1", S, 4)}, "X1", {}, {},
       Outcome::Found, 2},
      {"fn over const", {sym("X1", K, 0), sym("X1", F, 2)}, "X1", {}, {}, Outcome::Found, 1},
      {"type ranks with constants", {sym("Id", T, 0), sym("Id", K, 2)}, "Id", {}, {}, Outcome::Ambiguous, 0, {0, 2}},
      {"ambiguity lists every candidate", {sym("x", F, 0), sym("x", F, 1), sym("x", K, 2)}, "x", {}, {},
       Outcome::Ambiguous, 0, {0, 1, 2}},
      {"body line selects nothing", {sym("load", F, 10)}, "load", {}, 12, Outcome::NotFound},
      {"line 0 selects nothing", {sym("load", F, 0)}, "load", {}, 0, Outcome::NotFound},
      {"wrong line is no fallback", {sym("load", F, 10)}, "load", {}, 3, Outcome::NotFound},
      {"last row plus one", {sym("load", F, 4294967294u)}, "load", {}, 4294967295u, Outcome::Found, 0},
      {"row that would wrap", {sym("load", F, 4294967295u)}, "load", {}, 0, Outcome::NotFound},
      {"normalised query", {sym("List<T>", S, 0)}, "List < T >", {}, {}, Outcome::Found, 0},
      {"normal query skips stage 2", {sym("List < T >", S, 0)}, "List<T>", {}, {}, Outcome::NotFound},
      {"impl block by type", {sym("impl Foo", I, 3)}, "Foo", {}, {}, Outcome::Found, 0},
      {"impl block of generic", {sym("impl List < T >", I, 3)}, "List<T>", {}, {}, Outcome::Found, 0},
      {"last :: segment", {sym("parse", F, 1)}, "Parser::parse", {}, {}, Outcome::Found, 0},
      {"last . segment", {sym("load", F, 1)}, "config.load", {}, {}, Outcome::Found, 0},
      {":: before .", {sym("b.c", F, 1), sym("c", F, 2)}, "a::b.c", {}, {}, Outcome::Found, 0},
      {"empty last segment", {sym("x", F, 2), sym(".x", F, 3)}, "a::", {}, {}, Outcome::NotFound},
      {"css selector list", {sym(".btn, .btn-primary", O, 1), sym(".btn-primary", O, 5)}, ".btn", {}, {},
       Outcome::Found, 0},
      {"css exact first", {sym(".btn, .btn-primary", O, 1), sym(".btn", O, 5)}, ".btn", {}, {}, Outcome::Found, 1},
      {"css no hover", {sym(".btn:hover", O, 1), sym(".btn-x", O, 2)}, ".btn", {}, {}, Outcome::NotFound},
      {"at rule", {sym("@media (max-width: 600px)", O, 1)}, "@media", {}, {}, Outcome::Found, 0},
      {"id selector brace", {sym("#main{", O, 1)}, "#main", {}, {}, Outcome::Found, 0},
      {"extension declaration", {sym("StringX", O, 1)}, "extension StringX: Comparable", {}, {}, Outcome::Found, 0},
      {"extension with spaces", {sym("StringX", O, 1)}, "extension \t StringX \u00a0", {}, {}, Outcome::Found, 0},
      {"Extension capital", {sym("StringX", O, 1)}, "Extension StringX", {}, {}, Outcome::NotFound},
      {"empty name", {sym("", F, 1), sym("a", F, 2)}, "", {}, {}, Outcome::Found, 0},
      {"empty name, no empty symbol", {sym("a", F, 2)}, "", {}, {}, Outcome::NotFound},
      {"no symbols", {}, "x", {}, {}, Outcome::NotFound},
      {"only ::", {sym("x", F, 2)}, "::", {}, {}, Outcome::NotFound},
      {"only .", {sym("x", F, 2)}, ".", {}, {}, Outcome::NotFound},
      {"NUL in name", {sym(std::string("a\0b", 3), F, 2)}, std::string("a\0b", 3), {}, {}, Outcome::Found, 0},
      {"NUL does not cut", {sym("a", F, 2)}, std::string("a\0b", 3), {}, {}, Outcome::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> kind;
    if (c.kind) kind = *c.kind;
    const SymbolResolution r = resolve_symbol_selector(c.symbols, c.name, kind, c.line);
    ASSERT_EQ(r.outcome, c.outcome);
    if (c.outcome == Outcome::Found) {
      EXPECT_EQ(r.position, c.found);
      // The result points into the caller's list, not at a copy, so that list has to outlive it.
      EXPECT_EQ(r.symbol, &c.symbols[c.found]);
    }
    // Checked for each outcome: rows that set no candidates expect an empty list, also when a
    // symbol is found.
    EXPECT_EQ(r.candidate_lines, c.candidates);
  }
}

// Uses names of 1 << 20 bytes to show that length changes nothing about exact, qualified or blank
// lookups.
TEST(ResolveSymbolSelector, LongNamesAreOrdinaryText) {
  const std::string big(1 << 20, 'a');
  std::vector<SymbolRecord> symbols = {sym(big, SymbolKind::Function, 0), sym("a", SymbolKind::Function, 1)};
  symbols[0].byte_end = 100;  // "big::a" names the a inside big
  symbols[1].depth = 1;
  symbols[1].byte_start = 10;
  symbols[1].byte_end = 20;
  EXPECT_EQ(resolve_symbol_selector(symbols, big, std::nullopt, std::nullopt).position, 0u);
  // The a at depth 1 has bytes 10 to 20, inside the 0 to 100 of the long name, so the long
  // qualifier is accepted as its scope.
  EXPECT_EQ(resolve_symbol_selector(symbols, big + "::a", std::nullopt, std::nullopt).position, 1u);
  // A name of spaces normalises to the empty string, and no symbol here has an empty name.
  EXPECT_EQ(resolve_symbol_selector(symbols, std::string(1 << 20, ' '), std::nullopt, std::nullopt).outcome,
            Outcome::NotFound);
}

// A symbol at a nesting depth with its byte range; `at` is both its first
// byte and its 0-based line, so ranges nest as the depths say.
SymbolRecord scoped(std::string name, SymbolKind kind, std::uint32_t depth, std::uint32_t at, std::uint32_t end) {
  SymbolRecord s = sym(std::move(name), kind, at);
  s.depth = depth;
  s.byte_start = at;
  s.byte_end = end;
  // Replaces the longer span set by sym, so each symbol stays on the one row that its start byte
  // stands for.
  s.line_end = at;
  return s;
}

// A qualified address ("B.m", "f::g", "ns::S::f") resolves among the
// definitions inside the scopes it names, never to a same-named one elsewhere.
TEST(ResolveSymbolSelector, QualifiedAddressesNameTheirScope) {
  constexpr auto F = SymbolKind::Function, M = SymbolKind::Method, C = SymbolKind::Class, D = SymbolKind::Module,
                 I = SymbolKind::Impl, S = SymbolKind::Struct;
  // class A { m }  class B { m }  def f { def g }  def g  def h
  const std::vector<SymbolRecord> py = {scoped("A", C, 0, 0, 10),  scoped("m", M, 1, 2, 8),  scoped("B", C, 0, 10, 20),
                                        scoped("m", M, 1, 12, 18), scoped("f", F, 0, 20, 30), scoped("g", F, 1, 22, 28),
                                        scoped("g", F, 0, 30, 40), scoped("h", F, 0, 40, 50)};
  // impl Foo { new }  impl<T> Tr for Bar<T> { new }  mod inner { helper }  fn helper
  const std::vector<SymbolRecord> rs = {scoped("impl Foo", I, 0, 0, 10), scoped("new", F, 1, 2, 8),
                                        scoped("impl<T> Tr for Bar<T>", I, 0, 10, 20), scoped("new", F, 1, 12, 18),
                                        scoped("inner", D, 0, 20, 30), scoped("helper", F, 1, 22, 28),
                                        scoped("helper", F, 0, 30, 40)};
  // namespace ns { struct S { f; struct Inner { f } } }  f   (a class body one level deeper than its methods)
  const std::vector<SymbolRecord> cpp = {scoped("ns", D, 0, 0, 40), scoped("S", S, 1, 2, 38), scoped("f", M, 3, 4, 8),
                                         scoped("Inner", C, 2, 10, 30), scoped("f", M, 3, 12, 18),
                                         scoped("f", F, 0, 40, 50)};
  // package Foo;  sub bar  package Baz;  sub bar
  const std::vector<SymbolRecord> pl = {scoped("Foo", D, 0, 0, 5), scoped("bar", F, 0, 10, 20), scoped("Baz", D, 0, 20, 25),
                                        scoped("bar", F, 0, 30, 40)};
  struct Q {
    const char* label;
    // Points at one of the four lists above, so many addresses share a list without copying it.
    const std::vector<SymbolRecord>* symbols;
    std::string name;
    Outcome outcome;
    std::size_t found = 0;
    std::vector<std::uint32_t> candidates = {};
  };
  // Scopes come from byte ranges: "B.m" takes the m at 12 to 18 because B spans 10 to 20. A
  // qualifier that names a symbol in the file is binding, so "A::g" finds nothing rather than some
  // other g. One that names no symbol, such as pkg or self, is dropped, which leaves "self.m"
  // tied. "S::f" takes the f directly in S over the one in Inner. Package ranges end before their
  // subs, so a package reaches on to the next one: the bar at 30 belongs to Baz, which starts at
  // 20.
  const std::vector<Q> cases = {
      {"method of the second class", &py, "B.m", Outcome::Found, 3},
      {"method of the first class", &py, "A::m", Outcome::Found, 1},
      {"nested function", &py, "f.g", Outcome::Found, 5},
      {"nested function by ::", &py, "f::g", Outcome::Found, 5},
      {"g is in no class A", &py, "A::g", Outcome::NotFound},
      {"h is not inside f", &py, "f::h", Outcome::NotFound},
      {"m is in no function f", &py, "f.m", Outcome::NotFound},
      {"module prefix names no scope", &py, "pkg.h", Outcome::Found, 7},
      {"module prefix before a class", &py, "pkg.B.m", Outcome::Found, 3},
      {"unknown qualifier keeps the tie", &py, "self.m", Outcome::Ambiguous, 0, {2, 12}},
      {"impl by its type", &rs, "Foo::new", Outcome::Found, 1},
      {"generic trait impl by its type", &rs, "Bar::new", Outcome::Found, 3},
      {"trait impl by its trait", &rs, "Tr::new", Outcome::Found, 3},
      {"module function", &rs, "inner::helper", Outcome::Found, 5},
      {"crate path to a module function", &rs, "crate::inner::helper", Outcome::Found, 5},
      {"no helper in impl Foo", &rs, "Foo::helper", Outcome::NotFound},
      {"outer scope left out", &cpp, "S::f", Outcome::Found, 2},
      {"full path", &cpp, "ns::S::f", Outcome::Found, 2},
      {"nested class", &cpp, "Inner::f", Outcome::Found, 4},
      {"nested class under its outer", &cpp, "S::Inner::f", Outcome::Found, 4},
      {"wrong outer scope", &cpp, "Inner::S::f", Outcome::NotFound},
      {"package statement scopes the sub", &pl, "Baz::bar", Outcome::Found, 3},
      {"first package", &pl, "Foo::bar", Outcome::Found, 1},
  };
  for (const Q& c : cases) {
    SCOPED_TRACE(c.label);
    const SymbolResolution r = resolve_symbol_selector(*c.symbols, c.name, std::nullopt, std::nullopt);
    ASSERT_EQ(r.outcome, c.outcome) << r.position;
    if (c.outcome == Outcome::Found) {
      EXPECT_EQ(r.position, c.found);
    }
    EXPECT_EQ(r.candidate_lines, c.candidates);
  }
}

// A Go method or a Kotlin extension is a top-level definition whose receiver,
// written before its name, is the scope an address names.
TEST(ResolveSymbolSelector, ReceiversWrittenBeforeTheName) {
  // These symbols all have depth 0 and none encloses another, so only the source text links an M
  // to its type. That is why this test passes the text as the last argument.
  const std::string go =
      "type Recv struct{}\nfunc (r *Recv) M() int { return 1 }\ntype Other struct{}\n"
      "func (o Other) M() int { return 2 }\nfunc M() int { return 3 }\nfun Other.ext() = 4\n";
  std::vector<SymbolRecord> symbols;
  // The given line start must be unique in the text, since the first match is used. The byte range
  // runs from there to the newline, so it takes in the receiver written before the name. The row
  // is simply the symbol's position in the list.
  auto add = [&](std::string name, SymbolKind kind, std::string_view line) {
    const std::size_t at = go.find(line);
    SymbolRecord s = sym(std::move(name), kind, static_cast<std::uint32_t>(symbols.size()));
    s.byte_start = static_cast<std::uint32_t>(at);
    s.byte_end = static_cast<std::uint32_t>(go.find('\n', at));
    symbols.push_back(s);
  };
  add("Recv", SymbolKind::Struct, "type Recv");
  add("M", SymbolKind::Function, "func (r *Recv)");
  add("Other", SymbolKind::Struct, "type Other");
  add("M", SymbolKind::Function, "func (o Other)");
  add("M", SymbolKind::Function, "func M()");
  add("ext", SymbolKind::Function, "fun Other.ext");
  // "Recv.M" has to see through the pointer in (r *Recv). "Recv.ext" finds nothing, because ext is
  // written on Other and Recv is a known type here.
  const std::vector<std::tuple<std::string, Outcome, std::size_t>> cases = {
      {"Other.M", Outcome::Found, 3}, {"Recv.M", Outcome::Found, 1}, {"Other.ext", Outcome::Found, 5},
      {"Recv.ext", Outcome::NotFound, 0}};
  for (const auto& [name, outcome, found] : cases) {
    SCOPED_TRACE(name);
    const SymbolResolution r = resolve_symbol_selector(symbols, name, std::nullopt, std::nullopt, go);
    ASSERT_EQ(r.outcome, outcome);
    if (outcome == Outcome::Found) {
      EXPECT_EQ(r.position, found);
    }
  }
}

// Runs of whitespace, Unicode spaces included, shrink to one space and vanish at both ends and
// next to angle brackets and commas. Bytes that are not valid UTF-8 pass through unchanged.
TEST(NormalizeSymbolName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Map < K , V >", "Map<K,V>"},
      {"Pair<A, B>", "Pair<A,B>"},
      {"impl   Foo", "impl Foo"},
      {"  a\t\nb  ", "a b"},
      {"\u00a0a\u2003b\u3000", "a b"},
      {"Vec< Vec< T > >", "Vec<Vec<T>>"},
      {"f(a , , b)", "f(a,,b)"},
      {"\xff \xfe\x80", "\xff \xfe\x80"},
      {"", ""},
      {" \u2028 ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_symbol_name(in), want) << in;
}

// The line is printed as given, with no shift between 0-based and 1-based, and an absent part
// leaves no stray space behind.
TEST(FormatSymbolSelector, Table) {
  EXPECT_EQ(format_symbol_selector("parse", "fn", 12u), "fn parse at line 12");
  EXPECT_EQ(format_symbol_selector("parse", std::nullopt, 12u), "parse at line 12");
  EXPECT_EQ(format_symbol_selector("parse", "fn", std::nullopt), "fn parse");
  EXPECT_EQ(format_symbol_selector("parse", std::nullopt, std::nullopt), "parse");
  EXPECT_EQ(format_symbol_selector("x", std::nullopt, 4294967295u), "x at line 4294967295");
}

TEST(ResolveSymbolSelector, OverExtractedFixtures) {
  auto shared = load_project(testkit::fixtures_dir() / "queries" / "python");
  ASSERT_TRUE(shared.ok());
  auto index = load_live_index(**shared);
  const IndexedFile* util = index->file("pkg/util.py");
  ASSERT_NE(util, nullptr);
  // The method Config.load and the module function load, both "fn".
  auto r = resolve_symbol_selector(util->symbols, "load", std::nullopt, std::nullopt);
  ASSERT_EQ(r.outcome, Outcome::Ambiguous);
  EXPECT_EQ(r.candidate_lines, (std::vector<std::uint32_t>{9, 14}));
  r = resolve_symbol_selector(util->symbols, "load", std::nullopt, 15u);
  ASSERT_EQ(r.outcome, Outcome::Found);
  // Depth 0 shows that the module function was picked and not the method.
  EXPECT_EQ(r.symbol->depth, 0u);
  // The kind word is held against load itself, not against the scope Config, so "class" matches
  // nothing.
  r = resolve_symbol_selector(util->symbols, "Config.load", "class", std::nullopt);
  EXPECT_EQ(r.outcome, Outcome::NotFound);

  // util and r.symbol belong to the index that is replaced here, so nothing below reads them
  // before r is assigned again.
  shared = load_project(testkit::fixtures_dir() / "queries" / "rust");
  ASSERT_TRUE(shared.ok());
  index = load_live_index(**shared);
  const IndexedFile* lexer = index->file("src/lexer.rs");
  ASSERT_NE(lexer, nullptr);
  // Needs two steps: the run of spaces is normalised, then the name is matched against an impl
  // block without its "impl " prefix.
  r = resolve_symbol_selector(lexer->symbols, "Scan   for Token", std::nullopt, std::nullopt);
  ASSERT_EQ(r.outcome, Outcome::Found);
  EXPECT_EQ(r.symbol->name, "impl Scan for Token");
  // Neither crate nor lexer names a scope in this file, so the last segment decides, and the kind
  // word matches in any letter case.
  r = resolve_symbol_selector(lexer->symbols, "crate::lexer::parse", "FN", std::nullopt);
  ASSERT_EQ(r.outcome, Outcome::Found);
  EXPECT_EQ(r.symbol->line_start, 24u);
}

// Random selectors over random symbol lists: every answer is one of the three
// outcomes and consistent with the selector.
TEST(ResolveSymbolSelector, RandomSelectorsFuzz) {
  // The fixed seed makes a failing round repeat when the same build runs again.
  std::mt19937 rng(4242);
  // Mixes separators, prefixes and brackets with a NUL, an invalid byte and a cut-off UTF-8
  // sequence. Joined pieces can also form new tokens, such as "::" from two colons. The NUL is
  // built by length because a plain literal would end at it and give an empty string.
  const std::vector<std::string> pieces = {"a",  "b",  "::", ".",     " ",       "<",    ">",  ",", "impl ",
                                           "#",  "@",  "(", "\t",    "extension ", ":", "\xff", std::string(1, '\0'),
                                           "\xc2\xa0", "\xe2\x80", "Foo", "new"};
  const std::vector<std::string> kinds = {"fn", "FN", "struct", "Struct", "impl", "", "fns", "class", "let"};
  auto random_text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<SymbolRecord> symbols;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) {
      // About a quarter of the symbols sit on the two highest rows and the rest on rows 0 to 4, so
      // shared rows and the overflow edge both come up often.
      const std::uint32_t line = rng() % 4 == 0 ? 4294967295u - rng() % 2 : rng() % 5;
      symbols.push_back(sym(random_text(), static_cast<SymbolKind>(rng() % parsing::kSymbolKindCount), line));
    }
    const std::string name = random_text();
    std::optional<std::string_view> kind;
    if (rng() % 2) kind = kinds[rng() % kinds.size()];
    std::optional<std::uint32_t> line;
    if (rng() % 2) line = rng() % 3 == 0 ? 4294967295u - rng() % 2 : rng() % 6;
    const SymbolResolution r = resolve_symbol_selector(symbols, name, kind, line);
    switch (r.outcome) {
      case Outcome::Found:
        ASSERT_LT(r.position, symbols.size());
        ASSERT_EQ(r.symbol, &symbols[r.position]);
        ASSERT_TRUE(r.candidate_lines.empty());
        if (line) {
          ASSERT_EQ(std::uint64_t{r.symbol->line_start} + 1, *line);
        }
        break;
      case Outcome::Ambiguous:
        // A lone candidate would have been Found, so a tie needs at least two rows. When a line
        // was given, each candidate must be on it.
        ASSERT_GE(r.candidate_lines.size(), 2u);
        for (std::uint32_t l : r.candidate_lines) {
          if (line) {
            ASSERT_EQ(std::uint64_t{l} + 1, *line);
          }
        }
        break;
      case Outcome::NotFound:
        ASSERT_TRUE(r.candidate_lines.empty());
        break;
    }
    (void)format_symbol_selector(name, kind, line);
  }
}

}  // namespace
}  // namespace tessarin::live_index
