/*
 * Checks inspect_match, which shows a window of lines around a given line with its scope chain,
 * enclosing symbol and siblings. The first three tests call render_inspect_match on files and
 * symbol records made by hand, so every range is known; the last two go through the server for
 * parameters, estimates, accounting and a missing index. Symbol records count lines from 0, while
 * requests and answers count from 1, so expected numbers are one higher than those in the records.
 */
#include "tools/read/inspect_match.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

parsing::SymbolRecord sym(std::string name, parsing::SymbolKind kind, std::uint32_t depth, std::uint32_t first,
                          std::uint32_t last) {
  parsing::SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.depth = depth;
  s.line_start = first;
  s.line_end = last;
  return s;
}

// Uses the same path as at(), because out-of-bounds messages print it. Nothing is parsed: the
// symbols are exactly those passed in.
live_index::IndexedFile file_of(std::string content, std::vector<parsing::SymbolRecord> symbols) {
  live_index::IndexedFile f;
  f.relative_path = "src/f.rs";
  f.content = std::move(content);
  f.symbols = std::move(symbols);
  return f;
}

// Line i reads "l" and i, so a window shifted by one is visible in its text as well as in its
// numbers.
std::string numbered(std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 1; i <= n; ++i) out += fmt::format("l{}\n", i);
  return out;
}

// A value left out stays unset and leaves the choice to the tool, which is 3 lines of context and
// 10 siblings. An explicit 0 means none.
InspectMatchInput at(std::uint32_t line, std::optional<std::uint32_t> context = std::nullopt,
                     std::optional<std::uint32_t> siblings = std::nullopt) {
  InspectMatchInput in;
  in.path = "src/f.rs";
  in.line = line;
  in.context = context;
  in.sibling_limit = siblings;
  return in;
}

using K = parsing::SymbolKind;

// Covers the edges of the window and the rule for counting lines, using files without symbols.
TEST(InspectMatch, WindowsAndLineCounts) {
  const auto ten = file_of(numbered(10), {});
  // Rows hold pointers, so the files have to be named variables that outlive the table.
  struct Row {
    const live_index::IndexedFile* file;
    InspectMatchInput input;
    std::string expected_prefix;
  };
  // These variants show that a final line break ends the last line and does not open another, and
  // that the CR of a CRLF is not displayed.
  const auto empty = file_of("", {});
  const auto no_final_lf = file_of("a\nb", {});
  const auto final_lf = file_of("a\nb\n", {});
  const auto crlf = file_of("a\r\nb\r\n", {});
  const auto not_utf8 = file_of("a\xff\nb\nc\n", {});
  const std::vector<Row> rows = {
      {&ten, at(2), "1: l1\n2: l2\n3: l3\n4: l4\n5: l5\n\n(No enclosing symbol)"},  // clipped, not shifted
      {&ten, at(5, 0), "5: l5\n\n(No enclosing symbol)"},
      {&ten, at(10, 1), "9: l9\n10: l10\n\n(No enclosing symbol)"},
      {&ten, at(1, 4294967295u), "1: l1\n2: l2\n3: l3\n4: l4\n5: l5\n6: l6\n7: l7\n8: l8\n9: l9\n10: l10\n\n"},
      {&ten, at(0), "Line 0 is out of bounds for src/f.rs (file has 10 lines)."},
      {&ten, at(11), "Line 11 is out of bounds for src/f.rs (file has 10 lines)."},
      {&ten, at(4294967295u, 4294967295u), "Line 4294967295 is out of bounds for src/f.rs (file has 10 lines)."},
      {&empty, at(1), "Line 1 is out of bounds for src/f.rs (file has 0 lines)."},
      {&no_final_lf, at(3), "Line 3 is out of bounds for src/f.rs (file has 2 lines)."},
      {&final_lf, at(3), "Line 3 is out of bounds for src/f.rs (file has 2 lines)."},
      {&final_lf, at(2), "1: a\n2: b\n\n(No enclosing symbol)"},
      {&crlf, at(1), "1: a\n2: b\n\n(No enclosing symbol)"},
      {&not_utf8, at(3, 1), "2: b\n3: c\n\n(No enclosing symbol)"},
      {&not_utf8, at(1, 0), "1: a\xEF\xBF\xBD\n\n(No enclosing symbol)"},
      {&not_utf8, at(4), "Line 4 is out of bounds for src/f.rs (file has 3 lines)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected_prefix);
    const std::string text = render_inspect_match(*row.file, row.input);
    EXPECT_EQ(text.substr(0, row.expected_prefix.size()), row.expected_prefix) << text;
  }
}

TEST(InspectMatch, ScopeChainAndEnclosingSymbolFollowTheirOwnRules) {
  // Two depth-2 symbols both hold row 2: the later one encloses, the
  // narrower one (the earlier on a tie) is the scope row.
  const auto narrower_first = file_of(numbered(10), {sym("m", K::Module, 0, 0, 9), sym("C", K::Class, 1, 1, 8),
                                                     sym("a", K::Function, 2, 2, 3), sym("b", K::Function, 2, 2, 5)});
  // With equal ranges width cannot decide, so order alone separates the two rules: the scope keeps
  // the first symbol, the enclosing one is the last.
  const auto tie = file_of(numbered(10), {sym("m", K::Module, 0, 0, 9), sym("a", K::Function, 1, 2, 3),
                                          sym("b", K::Function, 1, 2, 3)});
  // Only one symbol holds the line here, and a chain of one level is left out because it would
  // merely repeat the enclosing symbol.
  const auto top_only = file_of(numbered(10), {sym("f", K::Function, 0, 0, 4), sym("g", K::Function, 0, 5, 9)});
  struct Row {
    const live_index::IndexedFile* file;
    std::uint32_t line;
    std::string scope_and_enclosing;  // the text after the window
  };
  const std::vector<Row> rows = {
      {&narrower_first, 3, "\nScope: mod m → class C → fn a\nEnclosing symbol: fn b (lines 3-6)"},
      {&tie, 3, "\nScope: mod m → fn a\nEnclosing symbol: fn b (lines 3-4)"},
      {&top_only, 2, "\nEnclosing symbol: fn f (lines 1-5)"},
      {&narrower_first, 2, "\nScope: mod m → class C\nEnclosing symbol: class C (lines 2-9)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scope_and_enclosing);
    // No context and no siblings reduce the answer to one window line and the scope part, which
    // allows an exact comparison.
    InspectMatchInput in = at(row.line, 0, 0);
    const std::string text = render_inspect_match(*row.file, in);
    const std::string window = fmt::format("{}: l{}\n", row.line, row.line);
    EXPECT_EQ(text, window + row.scope_and_enclosing);
  }
}

TEST(InspectMatch, SiblingsStartAtTheTopOfTheFile) {
  std::vector<parsing::SymbolRecord> fns;
  for (std::uint32_t i = 0; i < 25; ++i) fns.push_back(sym(fmt::format("f{}", i + 1), K::Function, 0, i, i));
  const auto top = file_of(numbered(30), fns);
  const std::string text = render_inspect_match(top, at(20, 0));
  EXPECT_NE(text.find("\nEnclosing symbol: fn f20 (lines 20-20)\nNearby siblings:\n  fn           f1 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" f10 "), std::string::npos);
  EXPECT_EQ(text.find(" f11 "), std::string::npos);
  // Searches from the heading on, because f20 is also named in the enclosing line above it.
  EXPECT_EQ(text.find(" f20 ", text.find("Nearby siblings:")), std::string::npos);
  // 25 symbols less 10 shown is 15, so the enclosing symbol is part of the total even though it is
  // not among those listed.
  EXPECT_TRUE(text.ends_with("\n  ... and 15 more siblings")) << text;

  // Outside of any symbol the top-level ones are listed, with the same limit.
  const std::string outside = render_inspect_match(top, at(28, 0));
  EXPECT_NE(outside.find("\n(No enclosing symbol)\nNearby siblings:"), std::string::npos) << outside;
  EXPECT_TRUE(outside.ends_with("\n  ... and 15 more siblings")) << outside;
  // A limit of 0 removes the heading and the closing count together.
  EXPECT_EQ(render_inspect_match(top, at(28, 0, 0)), "28: l28\n\n(No enclosing symbol)");
  // A limit equal to the number of symbols lists them all and leaves no remainder line.
  const std::string all = render_inspect_match(top, at(28, 0, 25));
  EXPECT_EQ(all.find("more siblings"), std::string::npos);
  EXPECT_NE(all.find(" f25 "), std::string::npos);

  // Siblings are every symbol of the enclosing depth, under other parents too.
  const auto nested = file_of(numbered(10), {sym("A", K::Class, 0, 0, 3), sym("a1", K::Function, 1, 1, 1),
                                             sym("B", K::Class, 0, 4, 8), sym("b1", K::Function, 1, 5, 6)});
  const std::string inner = render_inspect_match(nested, at(6, 0));
  EXPECT_NE(inner.find(" a1 "), std::string::npos) << inner;
  EXPECT_NE(inner.find(" b1 "), std::string::npos);
  EXPECT_EQ(inner.find(" A "), std::string::npos);
}

// Goes through the tool call to cover what the renderer does not see: parameter forms, path
// lookup, estimates and the session inventory.
TEST(InspectMatch, RouteAnswersPlainTextAndCountsTheUncutSize) {
  ReadServer s;
  s.load();
  struct Row {
    const char* args;
    std::string text;
    bool prefix = false;
  };
  // Numbers may come as strings, even with a plus sign. Paths are matched literally, so "./" and a
  // backslash both miss. The estimates look up no file and ignore max_tokens; dropping the ten
  // siblings takes 80 tokens off.
  const std::vector<Row> rows = {
      {R"({"path":"src/dup.py","line":8})", "5:     pass\n6: \n7: def run():\n8:     pass\n9: \n10: def run():\n11:     pass\n",
       true},
      {R"({"path":"src/dup.py","line":"+8","context":0,"sibling_limit":0})",
       "8:     pass\n\nEnclosing symbol: fn run (lines 7-8)"},
      {R"({"path":"src/dup.py","line":"12"})", "Line 12 is out of bounds for src/dup.py (file has 11 lines)."},
      {R"({"path":"./src/dup.py","line":1})", "File not found: ./src/dup.py"},
      {R"({"path":"src\\dup.py","line":1})", "File not found: src\\dup.py"},
      {R"({"path":"src/dup.py","line":1,"estimate":"true","max_tokens":1})",
       "Estimate for inspect_match: ~300 tokens (context=3, siblings=10)"},
      {R"({"path":"nowhere","line":1,"estimate":"1","sibling_limit":0})",
       "Estimate for inspect_match: ~220 tokens (context=3, siblings=0)"},
      {R"({"path":"src/crlf.rs","line":1})", "1: fn one() {}\n2: fn two() {}\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    RpcOutcome out = s.call("inspect_match", row.args);
    const auto* result = std::get_if<ojson>(&out);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->contains("_meta"));
    // Missing files and lines out of bounds are ordinary text answers, not errors, and carry no
    // "_meta" with an outcome class.
    EXPECT_FALSE((*result)["isError"].get<bool>());
    const std::string text = (*result)["content"][0]["text"];
    if (row.prefix) {
      EXPECT_EQ(text.substr(0, row.text.size()), row.text) << text;
    } else {
      EXPECT_EQ(text, row.text);
    }
  }
  auto full = answer_of(s.call("inspect_match", R"({"path":"src/dup.py","line":8})"));
  EXPECT_NE(full->text.find("\nEnclosing symbol: fn run (lines 7-8)"), std::string::npos) << full->text;

  // A cut answer is counted at its size before the cut.
  auto tokens = [&s] {
    // The inventory files this tool's answers under its name in place of a path. Without such an
    // entry the total is 0, typed to match the other return so that the lambda has one return
    // type.
    for (const auto& e : s.server().session_inventory->snapshot_session_inventory().summaries) {
      if (e.path == "inspect_match") return e.tokens;
    }
    return std::uint32_t{0};
  };
  // Taken after the uncut call, so the difference below belongs to the cut answer alone.
  const std::uint32_t before = tokens();
  auto cut = answer_of(s.call("inspect_match", R"({"path":"src/dup.py","line":8,"max_tokens":5})"));
  EXPECT_NE(cut->text, full->text);
  // If the shortened text were counted, the difference would be smaller than the figure for the
  // full text.
  EXPECT_EQ(tokens() - before, inventory_tokens(full->text.size()));

  // Null and an empty string are refused just like a missing line; none of them falls back to a
  // default.
  for (const char* bad : {R"({"path":"src/dup.py","line":null})", R"({"path":"src/dup.py","line":""})",
                          R"({"path":"src/dup.py"})", R"({"line":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<RpcError>(s.call("inspect_match", bad)));
  }
}

// An absent index gives a readable answer and not an RPC error.
TEST(InspectMatch, IndexStateAnswers) {
  ReadServer s;
  s.load();
  s.server().shared_index = nullptr;  // reads as the empty placeholder
  auto a = answer_of(s.call("inspect_match", R"({"path":"src/dup.py","line":1})"));
  EXPECT_EQ(a->text, "Index not loaded. Call index_folder to index a directory.");
  auto e = answer_of(s.call("inspect_match", R"({"path":"src/dup.py","line":1,"estimate":true})"));
  // The estimate depends only on the request, so it works without an index, unlike the one of
  // get_symbol_context, which needs the symbol's size.
  EXPECT_EQ(e->text, "Estimate for inspect_match: ~300 tokens (context=3, siblings=10)");
}

}  // namespace
}  // namespace tessarin::tools::read_tools
