/*
 * Checks replacement of text inside one symbol's body. A table first drives replace_within_body
 * directly, covering literal matches, lines matched despite different indentation, re-indentation
 * and line ends. The later tests go a level up to edit_within_symbol_text, which takes the file's
 * content and a record's byte ranges and gives back new content with a count and body lengths. The
 * formatters then turn those numbers, or the body itself, into the messages shown to the caller.
 */
#include "tools/edit/apply/within.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarin::tools::edit {
namespace {

// One call and its outcome. Where want_body is empty the loop moves on before looking at
// want_count, so the 0 in those rows is never compared.
struct WithinCase {
  const char* what;
  std::string body;
  std::string old_text;
  std::string new_text;
  bool replace_all;
  bool crlf;
  std::optional<std::string> want_body;  // none: not found
  std::uint64_t want_count;
};

TEST(WithinSymbol, ReplacementTable) {
  // The code sits at eight blanks, so two old lines written at four cannot match literally across
  // the line break and have to be matched line by line.
  const std::string eight = "fn f() {\n        let a = 1;\n        let b = 2;\n}\n";
  // In the three-q row the first window takes two lines and leaves one, too few for a second
  // match, so the count is 1 even with replace_all. In the tab row four blanks of the old text
  // stand for one tab of the body, so a new line at twelve blanks gets three tabs. In the last row
  // the characters take 2 and 3 bytes, so the insertions go at bytes 0, 2 and 5.
  const std::vector<WithinCase> cases = {
      {"literal once without replace_all", "x x x", "x", "y", false, false, "y x x", 1},
      {"literal every time with replace_all", "x x x", "x", "y", true, false, "y y y", 3},
      {"four-blank copy of eight-blank code is re-indented (4 -> 8, 8 -> 12, 2 -> 6)", eight,
       "    let a = 1;\n    let b = 2;\n", "    let a = 10;\n        nested();\n  less();\n", false, false,
       "fn f() {\n        let a = 10;\n            nested();\n      less();\n}\n", 1},
      {"trailing blanks must match", eight, "    let a = 1;  \n    let b = 2;", "z", false, false, std::nullopt, 0},
      {"old text longer than the body", "a\nb\n", "a\nb\na\n", "z", false, false, std::nullopt, 0},
      {"two identical lines against three match once", "  q\n  q\n  q\n", " q\n q", " r", true, false, "  r\n  q\n",
       1},
      {"a blank old line matches only a blank body line", "  a\n  x\n  b\n", "a\n\nb", "z", false, false, std::nullopt,
       0},
      {"only blank old lines", "a\n\nb\n", " \n\t\n", "z", false, false, std::nullopt, 0},
      {"CRLF keeps CRLF on every replaced line", "{\r\n        one();\r\n        two();\r\n}\r\n",
       "one();\r\ntwo();", "uno();\r\ndos();", false, true, "{\r\n        uno();\r\n        dos();\r\n}\r\n", 1},
      {"empty new text over a window ending in a line end leaves one empty line", "a\n    gone();\nb\n", "\tgone();",
       "", false, false, "a\n\nb\n", 1},
      {"window ending with the body's last line without a line end", "a\n    last()", "\tlast()", "\tfirst()\n\tsecond()",
       false, false, "a\n    first()\n    second()", 1},
      {"blank-indented text in tab-indented code nests with tabs", "def f():\n\tfor x in y:\n\t\tg(x)\n",
       "    for x in y:\n        g(x)", "    for x in y:\n        if x:\n            g(x)", false, false,
       "def f():\n\tfor x in y:\n\t\tif x:\n\t\t\tg(x)\n", 1},
      {"a kept line takes its own line's indentation", "{\n\ta();\n\t\tb();\n}\n", "  a();\n    b();",
       "  a();\n    b();\n  c();", false, false, "{\n\ta();\n\t\tb();\n\tc();\n}\n", 1},
      {"a repeated kept line keeps the indentation of its own place, not of its first match",
       "    if a {\n        if b {\n            x();\n        }\n    }\n", "if a {\nif b {\nx();\n}\n}",
       "if a {\nif b {\nx(); y();\n}\n}", false, false,
       "    if a {\n        if b {\n    x(); y();\n        }\n    }\n", 1},
      {"a dedented text handed back unchanged leaves the body byte-identical",
       "fn f() {\n    if a {\n        x();\n    }\n    \n    if b {\n        x();\n    }\n}\n",
       "if a {\n    x();\n}\n\nif b {\n    x();\n}", "if a {\n    x();\n}\n\nif b {\n    x();\n}", false, false,
       "fn f() {\n    if a {\n        x();\n    }\n    \n    if b {\n        x();\n    }\n}\n", 1},
      {"lines after an inserted one keep their own places", "  {\n    a();\n  }\n  {\n    b();\n  }\n",
       "{\na();\n}\n{\nb();\n}", "{\na();\n}\nmid();\n{\nb();\n}", false, false,
       "  {\n    a();\n  }\n  mid();\n  {\n    b();\n  }\n", 1},
      {"empty old text inserts at the start", "ab", "", "X", false, false, "Xab", 1},
      {"empty old text with replace_all at every character boundary of multi-byte text", "\xC3\xA9\xE2\x82\xAC", "",
       "|", true, false, "|\xC3\xA9|\xE2\x82\xAC|", 3},
  };
  for (const auto& c : cases) {
    auto got = replace_within_body(c.body, c.old_text, c.new_text, c.replace_all, c.crlf);
    if (!c.want_body) {
      // The message is streamed only when the check fails, which is when got holds a value, so
      // got->body is not read from an empty result.
      EXPECT_FALSE(got.has_value()) << c.what << ": " << got->body;
      continue;
    }
    // Has to end the test on an empty result, because the next two checks read through got.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->body, *c.want_body) << c.what;
    EXPECT_EQ(got->count, c.want_count) << c.what;
  }
  // The boundaries are at bytes 0, 3 and 4, hence three. The literal is in two pieces because an
  // "a" right after \xAC would be read as another hex digit.
  EXPECT_EQ(count_literal_matches("\xE2\x82\xAC" "a", ""), 3u);
  // Matches do not overlap: they start at 0 and 2, and the one at 1 is not counted.
  EXPECT_EQ(count_literal_matches("aaaa", "aa"), 2u);
}

// Builds a record by hand with just a name and ranges. The end is exclusive, and the offsets must
// be counted again whenever a test's content changes.
parsing::SymbolRecord symbol_at(std::uint32_t start, std::uint32_t end, std::optional<parsing::ByteRange> doc = {}) {
  parsing::SymbolRecord s;
  s.name = "f";
  s.byte_start = start;
  s.byte_end = end;
  s.doc_range = doc;
  return s;
}

TEST(WithinSymbol, WholeEditOnAFileIncludesTheDocCommentAndReportsTexts) {
  const std::string content = "/// Adds one.\nfn f() {}\nfn g() {}\n";
  // The doc comment fills bytes 0 to 13 and its newline is byte 13, so f runs from 14 to 23.
  // Together they make a body of 23 bytes; without the doc comment it would be 9.
  const auto sym = symbol_at(14, 23, parsing::ByteRange{0, 13});
  auto edit = edit_within_symbol_text(content, sym, "f", "Adds one", "Adds two", false);
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(edit->content, "/// Adds two.\nfn f() {}\nfn g() {}\n");
  EXPECT_EQ(edit->old_body_length, 23u);
  EXPECT_EQ(format_edit_within_result("src/a.rs", "f", edit->count, edit->old_body_length, edit->new_body_length),
            "src/a.rs \u2014 edited within `f` (1 replacement(s), 23 \u2192 23 bytes)");

  // Empty old text inserts once at the start of the body. That start is the doc comment, so the
  // new line lands above it and not between it and the function.
  auto empty_old = edit_within_symbol_text(content, sym, "f", "", "// x\n", false);
  ASSERT_TRUE(empty_old.ok());
  EXPECT_EQ(empty_old->content, "// x\n/// Adds one.\nfn f() {}\nfn g() {}\n");

  // The agent's texts are normalised to the file's line end.
  const std::string crlf = "fn f() {\r\n    a();\r\n}\r\n";
  // Two lines of 8 characters plus CRLF make 20 bytes and the brace is the 21st, so the range
  // stops before the last line end.
  auto c = edit_within_symbol_text(crlf, symbol_at(0, 21), "f", "    a();\n", "    b();\n    c();\n", false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->content, "fn f() {\r\n    b();\r\n    c();\r\n}\r\n");

  auto missing = edit_within_symbol_text(content, sym, "f", "nope", "x", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Error: `nope` not found within symbol `f`. The symbol body is (23 bytes):\n```\n/// Adds one.\nfn f() {}\n```");

  const std::string bad = "fn f() { \"\xFF\" }\n";
  // The body holds no "x" either, yet the answer is about the encoding, so that check has to come
  // before a failed search is reported.
  auto not_utf8 = edit_within_symbol_text(bad, symbol_at(0, 14), "f", "x", "y", false);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "Error: symbol body is not valid UTF-8.");
}

TEST(WithinSymbol, NotFoundShowsTheFirst800BytesCutOnACharacterBoundary) {
  const std::string body(1000, 'a');
  // 1000 bytes less the 800 shown leaves the 200 named in the last line.
  EXPECT_EQ(format_within_not_found("zz", "big", body),
            "Error: `zz` not found within symbol `big`. The symbol body is (1000 bytes):\n```\n" + std::string(800, 'a') +
                "\n... (200 more bytes)\n```");
  // A two-byte character straddling byte 800 is left out whole.
  const std::string straddle = std::string(799, 'a') + "\xC3\xA9" + std::string(10, 'b');
  const std::string text = format_within_not_found("zz", "s", straddle);
  // The body has 799 + 2 + 10 = 811 bytes. Cutting at 800 would split the character, so the cut
  // moves back to 799 and 811 - 799 = 12 bytes are reported as left.
  EXPECT_NE(text.find("\n```\n" + std::string(799, 'a') + "\n... (12 more bytes)\n```"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessarin::tools::edit
