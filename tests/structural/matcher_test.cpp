/*
 * Checks the structural matcher on small Python, Rust, JavaScript, C and C++ sources. A pattern is
 * compiled with a language setup, the source is parsed with the same grammar and sigil, and the
 * resulting tree is searched; run() wraps this path and flattens the matches to strings for
 * comparison. Table rows fix what single captures, runs and repeated names bind, and further tests
 * cover wide lists, deep trees and callbacks that end the walk early. For repeated names the
 * expected answers come from BruteForceList, which works on plain token lists and shares no code
 * with the matcher.
 */
#include "structural/matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessarin::structural {
namespace {

using parsing::LanguageId;

// "text | $A=x, $B=y" per match.
std::vector<std::string> run(LanguageId language, std::string_view pattern, std::string source) {
  // The language must have a setup, because the optional is dereferenced directly.
  const LanguageSetup setup = *language_setup(language);
  auto compiled = compile_structural_pattern(pattern, setup);
  // A pattern that fails to compile comes back as one "error: " string, so the row's comparison
  // fails with the compiler's message in its output.
  if (auto* e = std::get_if<std::string>(&compiled)) return {"error: " + *e};
  auto doc = parse_syntax_document(std::move(source), setup.grammar, std::string(setup.sigil));
  std::vector<std::string> out;
  for (const auto& m : find_all_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc))) {
    std::string line(m.text);
    // Captures keep the order the matcher reports, and the rows rely on it: for "f($A, $$$MID,
    // $B)" they want $B before $MID, the single nodes ahead of the run. Without captures the line
    // is just the matched text.
    for (std::size_t i = 0; i < m.captures.size(); ++i) {
      line += i == 0 ? " | " : ", ";
      line += fmt::format("${}={}", m.captures[i].name, m.captures[i].text);
    }
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(StructuralMatcher, Semantics) {
  struct Row {
    std::string label;
    LanguageId language;
    std::string pattern;
    std::string source;
    V want;
  };
  // Matches are listed in the order found, so a changed walk order fails rows too. In "two runs",
  // f(1, 0, 0, 2) shows the shortest-first rule: $A stops at 1, the first 0 is the literal, and $B
  // is left with "0, 2". In the row for "$A" alone, the source "x\n" gives three matches because
  // the module, the expression statement and the identifier are all named nodes.
  const std::vector<Row> rows = {
      {"one node binds one named node", LanguageId::Python, "foo($A)", "foo(bar)\nfoo(1 + 2)\nfoo()\n",
       {"foo(bar) | $A=bar", "foo(1 + 2) | $A=1 + 2"}},
      // Separators count: "f($A, $$$REST)" needs a comma, so "f(1)" is no match.
      {"a run binds its named nodes joined", LanguageId::Python, "foo($$$ARGS)", "foo()\nfoo(a, b,  c)\n",
       {"foo() | $ARGS=", "foo(a, b,  c) | $ARGS=a, b, c"}},
      {"a run in the middle, shortest first", LanguageId::Python, "f($A, $$$MID, $B)", "f(1, 2, 3, 4)\nf(1, 2, 3)\nf(1, 2)\n",
       {"f(1, 2, 3, 4) | $A=1, $B=4, $MID=2, 3", "f(1, 2, 3) | $A=1, $B=3, $MID=2"}},
      {"two runs", LanguageId::Python, "f($$$A, 0, $$$B)", "f(1, 0, 2)\nf(0)\nf(1, 0, 0, 2)\n",
       {"f(1, 0, 2) | $A=1, $B=2", "f(1, 0, 0, 2) | $A=1, $B=0, 2"}},
      {"a repeated name binds equal text", LanguageId::Python, "$X + $X", "a + a\na + b\nf(x) + f(x)\n",
       {"a + a | $X=a", "f(x) + f(x) | $X=f(x)"}},
      {"wildcards bind nothing and compare nothing", LanguageId::Python, "$_ + $_", "a + b\n", {"a + b"}},
      {"a bare run captures nothing", LanguageId::Python, "foo($$$)", "foo(1, 2)\n", {"foo(1, 2)"}},
      {"lower-case after the dollar is literal text", LanguageId::Python, "foo($x)", "foo(x)\nfoo(y)\n", {}},
      {"operators count", LanguageId::Python, "$A + $B", "a + b\na - b\n", {"a + b | $A=a, $B=b"}},
      {"comments are skipped on both sides", LanguageId::Python, "foo(a, # one\n b)", "foo(a,\n  b)\nfoo(a, # two\n b)\n",
       {"foo(a,\n  b)", "foo(a, # two\n b)"}},
      {"nested matches, the outer first", LanguageId::Python, "foo($A)", "foo(foo(z))\n",
       {"foo(foo(z)) | $A=foo(z)", "foo(z) | $A=z"}},
      {"a meta-variable alone matches every named node", LanguageId::Python, "$A", "x\n",
       {"x\n | $A=x\n", "x | $A=x", "x | $A=x"}},
      {"wrappers around a meta-variable do not matter", LanguageId::Rust, "fn $NAME($$$) { $$$ }",
       "fn a() {}\nfn b(x: u8, y: u8) { x; y }\nfn c() -> u8 { 1 }\n",
       {"fn a() {} | $NAME=a", "fn b(x: u8, y: u8) { x; y } | $NAME=b"}},
      {"JavaScript keeps the dollar", LanguageId::JavaScript, "$F($$$)", "a(1); $(2);\n",
       {"a(1) | $F=a", "$(2) | $F=$"}},
      {"C's sigil", LanguageId::C, "memcpy($D, $$$REST)", "void f() { memcpy(a, b, 3); }\n",
       {"memcpy(a, b, 3) | $D=a, $REST=b, 3"}},
      // A C call pattern without its ";" is the call wherever it stands; with
      // it, the statement.
      {"a C call without its ';'", LanguageId::C, "zfree($A)",
       "void f() { zfree(p); x = zfree(q); if (zfree(r)) {} }\n",
       {"zfree(p) | $A=p", "zfree(q) | $A=q", "zfree(r) | $A=r"}},
      {"a C call with its ';'", LanguageId::C, "zfree($A);",
       "void f() { zfree(p); x = zfree(q); }\n", {"zfree(p); | $A=p"}},
      {"any C call of one argument", LanguageId::C, "$F($A)", "void f() { g(1); h(a, b); k(g(2)); }\n",
       {"g(1) | $F=g, $A=1", "k(g(2)) | $F=k, $A=g(2)", "g(2) | $F=g, $A=2"}},
      {"a C++ call without its ';'", LanguageId::Cpp, "sdsfree($A)", "void f() { sdsfree(s); return sdsfree(t); }\n",
       {"sdsfree(s) | $A=s", "sdsfree(t) | $A=t"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
  // which row it was.
  for (const Row& r : rows) EXPECT_EQ(run(r.language, r.pattern, r.source), r.want) << r.label;
}

// Runs over wide sibling lists stay polynomial: a run before a node that
// never matches tries each end once, not every split.
TEST(StructuralMatcher, WideListsWithRunsStayPolynomial) {
  // The call gets 3001 arguments, all 1, so the literals 2 and 3 in the first pattern are never
  // found and its runs have to exhaust their possible ends.
  std::string source = "f(";
  for (int i = 0; i < 3000; ++i) source += "1, ";
  source += "1)\n";
  const V got = run(LanguageId::Python, "f($$$A, 2, $$$B, 3, $$$C)", source);
  EXPECT_TRUE(got.empty());
  // Every argument equals the literal 1, but only the last one is followed by the closing bracket,
  // so the run has to grow over the first 3000 before the match succeeds.
  const V wide = run(LanguageId::Python, "f($$$A, 1)", source);
  ASSERT_EQ(wide.size(), 1u);
}

// Deep source trees are walked without recursion.
TEST(StructuralMatcher, DeepSourceTrees) {
  // The call sits under 20000 nested lists. A walk that recursed would need at least one stack
  // frame per level here.
  const std::string deep = "x = " + std::string(20000, '[') + "foo(1)" + std::string(20000, ']') + "\n";
  EXPECT_EQ(run(LanguageId::Python, "foo($A)", deep), (V{"foo(1) | $A=1"}));
}

TEST(StructuralMatcher, StopsWhenAsked) {
  const LanguageSetup setup = *language_setup(LanguageId::Python);
  auto compiled = compile_structural_pattern("foo($A)", setup);
  auto doc = parse_syntax_document("foo(1)\nfoo(2)\nfoo(3)\n", setup.grammar, std::string(setup.sigil));
  int seen = 0;
  // Returning false from the callback ends the walk. The source holds three matches on rows 0, 1
  // and 2, so a count of 1 with row 0 shows that the first match was delivered and nothing after
  // it.
  find_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc), [&](StructuralMatch&& m) {
    ++seen;
    EXPECT_EQ(m.start_row, 0u);
    return false;
  });
  EXPECT_EQ(seen, 1);
}

// An exhaustive matcher for one flat list pattern ("[$$$L, $B, 1]") over a
// token list as the sibling matcher sees it: brackets and commas count, a
// run takes any stretch of siblings, a repeated name binds equal text.
class BruteForceList {
 public:
  // Splits the pattern into the same kind of tokens a list has: "[$$$L, $B, 1]" becomes "[",
  // "$$$L", ",", "$B", ",", "1", "]". The pattern must start and end with a bracket and separate
  // its items with exactly a comma and one space.
  explicit BruteForceList(std::string_view pattern) {
    pattern_.push_back("[");
    std::string_view inner = pattern.substr(1, pattern.size() - 2);
    for (std::size_t at = 0;;) {
      const std::size_t comma = inner.find(", ", at);
      // Past the first item the offset is at least 2, so this test puts a comma between items and
      // none before the first.
      if (at > 0) pattern_.push_back(",");
      pattern_.emplace_back(inner.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 2;
    }
    pattern_.push_back("]");
  }

  bool matches(const std::vector<int>& values) const {
    // The values {0, 5} become "[", "0", ",", "5", "]", and an empty list is just the two
    // brackets.
    std::vector<std::string> target{"["};
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) target.push_back(",");
      target.push_back(std::to_string(values[i]));
    }
    target.push_back("]");
    std::map<std::string, std::string> env;
    return step(0, 0, target, env);
  }

 private:
  static bool named(const std::string& token) { return token != "[" && token != "]" && token != ","; }

  // Tries to match the pattern from token p against the target from token t, by backtracking. The
  // env map holds the names bound on the current path, keyed with their dollars, so "$A" and
  // "$$$A" would be separate names.
  bool step(std::size_t p, std::size_t t, const std::vector<std::string>& target,
            std::map<std::string, std::string>& env) const {
    // A used-up pattern is a match only if the target is used up as well; otherwise a list with
    // extra trailing tokens would be accepted.
    if (p == pattern_.size()) return t == target.size();
    const std::string& want = pattern_[p];
    auto bind = [&](const std::string& name, const std::string& text, std::size_t next) {
      // A name bound earlier must meet the same text again. This path leaves the binding alone,
      // since it belongs to an outer call that will erase it.
      if (auto it = env.find(name); it != env.end()) return it->second == text && step(p + 1, next, target, env);
      env[name] = text;
      const bool ok = step(p + 1, next, target, env);
      // The binding is removed even after success, so the next candidate end for a run starts
      // without the text of the previous try.
      env.erase(name);
      return ok;
    };
    // This has to come before the single "$" test below, which a "$$$" token would also pass.
    if (want.starts_with("$$$")) {
      // The end starts at t, so a run may be empty, and it may reach the end of the target. For
      // "[$$$A, $$$A]" over {1, 2, 1, 2}, the ends are tried until $$$A holds "1, 2"; the comma
      // then matches and the second $$$A needs "1, 2" again, which the rest supplies.
      for (std::size_t end = t; end <= target.size(); ++end) {
        std::string text;
        for (std::size_t i = t; i < end; ++i) {
          // Commas and brackets are consumed by the run but left out of its text, so two runs
          // compare by their values alone.
          if (!named(target[i])) continue;
          if (!text.empty()) text += ", ";
          text += target[i];
        }
        if (bind(want, text, end)) return true;
      }
      return false;
    }
    if (t == target.size()) return false;
    if (want.starts_with("$")) return named(target[t]) && bind(want, target[t], t + 1);
    return want == target[t] && step(p + 1, t + 1, target, env);
  }

  std::vector<std::string> pattern_;
};

// Repeated names across a sibling list: every list the exhaustive matcher
// accepts is found, and no other.
TEST(StructuralMatcher, RepeatedNamesAgreeWithExhaustiveSearch) {
  // Both seed lists need backtracking. For "[$$$L, $B, $$$M, $B]" over {0, 5, 7, 9, 7}, taking
  // $B=5 fails because the list ends in 7; $$$L has to grow to "0, 5" so that $B=7 and $$$M=9.
  std::vector<std::vector<int>> lists{{0, 5, 7, 9, 7}, {1, 2, 3, 1, 2, 3}};
  for (std::size_t n = 0; n <= 7; ++n) {
    // Each bit pattern is one list of 1s and 2s: n=3 with bits=5 gives {2, 1, 2}. Lengths 0 to 7
    // add 255 lists to the two seeds.
    for (std::size_t bits = 0; bits < (std::size_t{1} << n); ++bits) {
      std::vector<int> l;
      for (std::size_t i = 0; i < n; ++i) l.push_back(((bits >> i) & 1U) != 0 ? 2 : 1);
      lists.push_back(std::move(l));
    }
  }
  std::string source;
  // One list per line makes the start row of a match equal to the list's index, which the
  // comparison below relies on.
  for (const auto& l : lists) source += fmt::format("x = [{}]\n", fmt::join(l, ", "));
  const LanguageSetup setup = *language_setup(LanguageId::Python);
  const std::vector<std::string> patterns{"[$$$L, $B, $$$M, $B]",  "[$$$A, $$$A]",        "[$A, $$$M, $A]",
                                          "[$$$A, 1, $$$A]",       "[$B, $$$A, $B, $$$A]", "[$$$A, $$$B, $$$A]",
                                          "[$$$A, $B, $$$C, $B, $$$D]", "[$$$A, $$$B, $$$B, $$$A]"};
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto compiled = compile_structural_pattern(pattern, setup);
    ASSERT_TRUE(std::holds_alternative<Pattern>(compiled));
    auto doc = parse_syntax_document(source, setup.grammar, std::string(setup.sigil));
    std::set<std::uint32_t> found;
    for (const auto& m : find_all_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc))) {
      found.insert(m.start_row);
    }
    const BruteForceList oracle(pattern);
    for (std::size_t row = 0; row < lists.size(); ++row) {
      // Comparing both booleans catches lists the matcher misses as well as lists it accepts
      // wrongly.
      EXPECT_EQ(found.contains(static_cast<std::uint32_t>(row)), oracle.matches(lists[row]))
          << "[" << fmt::format("{}", fmt::join(lists[row], ", ")) << "]";
    }
  }
}

// A caller's stop test ends a costly match: a repeated run over a long list.
TEST(StructuralMatcher, StopTestEndsACostlyMatch) {
  const LanguageSetup setup = *language_setup(LanguageId::Python);
  auto compiled = compile_structural_pattern("[$$$A, $$$A]", setup);
  std::string source = "x = [";
  for (int i = 0; i < 3000; ++i) source += std::to_string(i % 7) + ", ";
  // The final 0 makes 3001 elements. Two runs with equal text hold equally many elements, so an
  // odd list cannot match and seen would stay 0 even if the search ran to its end.
  source += "0]\n";
  auto doc = parse_syntax_document(std::move(source), setup.grammar, std::string(setup.sigil));
  int polls = 0;
  int seen = 0;
  const MatchEnd end = find_matches(
      std::get<Pattern>(compiled), std::get<SyntaxDocument>(doc),
      [&](StructuralMatch&&) {
        ++seen;
        return true;
      },
      [&] { return ++polls > 20; });
  EXPECT_EQ(end, MatchEnd::Stopped);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(polls, 21);  // polled no more once it said stop
  // Without a stop test the same walk ends complete on a short list.
  auto small = parse_syntax_document("x = [1, 2, 1, 2]\n", setup.grammar, std::string(setup.sigil));
  // This list does match, with $$$A as "1, 2", and the callback returns true, so a delivered match
  // alone does not turn the result into Stopped.
  EXPECT_EQ(find_matches(std::get<Pattern>(compiled), std::get<SyntaxDocument>(small), [](StructuralMatch&&) {
              return true;
            }),
            MatchEnd::Complete);
}

}  // namespace
}  // namespace tessarin::structural
