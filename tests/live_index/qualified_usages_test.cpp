/*
 * Tests the text search for a name that has "::" beside it. Tables of small sources go through
 * scan_qualified_usages, and marks reduces each usage to its line and in-code flag. Other tests
 * look at whole records, whose snippets are cut near 20 bytes a side, and at empty, broken and
 * very large input. The yes-or-no form, contains_qualified_occurrence, has a table of its own.
 */
#include "live_index/relations/qualified_usages.h"

#include <gtest/gtest.h>

namespace tessarin::live_index {
namespace {

// (line, in_code) of every usage.
std::vector<std::pair<std::uint64_t, bool>> marks(std::string_view text, std::string_view name) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  for (const auto& u : scan_qualified_usages(text, name)) out.emplace_back(u.line, u.in_code);
  return out;
}

using Marks = std::vector<std::pair<std::uint64_t, bool>>;

TEST(ScanQualifiedUsages, CommentsStringsAndRawStrings) {
  struct Case {
    const char* label;
    std::string text;
    Marks want;
  };
  // Usages are compared in text order. In the raw string opened by r##" the inner "# has one mark
  // too few to close it, so x::load is still string text and y::load is code. The quote inside the
  // char literal opens nothing, while the later lone quote does. A plain string left open ends
  // with its line, so the next line is code again.
  const std::vector<Case> cases = {
      {"use path", "use app::config::load;", {{1, true}}},
      {"qualified after", "load::Options::new()", {{1, true}}},
      {"not qualified", "let load = 1;", {}},
      {"line comment", "// see config::load", {{1, false}}},
      {"code then comment", "a::load(); // b::load", {{1, true}, {1, false}}},
      {"comment: no part of a longer name", "// ::loadload:: x::load", {{1, false}}},
      {"block comment across lines", "x\ny\n/* a\nconfig::load\nend */ c::load\n", {{4, false}, {5, true}}},
      {"block comment does not nest", "/* /* x::load */ y::load */", {{1, false}, {1, true}}},
      {"string literal", "let s = \"config::load\";", {{1, false}}},
      {"escaped quote", "let s = \"a\\\"b\"; config::load()", {{1, true}}},
      {"escaped backslash", "\"\\\\\" x::load", {{1, true}}},
      {"unterminated string", "\"x::load\nx::load", {{1, false}, {2, true}}},
      {"raw string with marks", "r##\"a \"# x::load \"## y::load", {{1, false}, {1, true}}},
      {"raw string across lines", "r#\"\nx::load\n\"# x::load", {{2, false}, {3, true}}},
      {"raw identifier is code", "r#load::x", {{1, true}}},
      {"char literal quote", "'\"' x::load \" y::load", {{1, false}, {1, true}}},
      {"longer name before", "reload::x", {}},
      {"longer name after", "loadload::", {}},
      {"longer names around, then a bounded one", "Poll_load2::new(); x::load_ = a::load", {{1, true}}},
      {"string: no part of a longer name", "\"a::loader\" b::reload", {}},
      {"bounded by punctuation", "(load::x)+y::load.z", {{1, true}, {1, true}}},
      {"final LF", "x::load\n", {{1, true}}},
      {"CR LF", "a\r\nx::load\r\n", {{2, true}}},
      {"empty lines counted", "\n\n\nx::load", {{4, true}}},
      {"invalid UTF-8", "\xff x::load \xc3", {{1, true}}},
      {"name at line end", "x::lo", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(marks(c.text, "load"), c.want) << c.label;
}

TEST(ScanQualifiedUsages, RecordFields) {
  const std::string text = "fn f() {}\r\nlet v = crate::config::load(1); // and more text here\n";
  const auto usages = scan_qualified_usages(text, "load");
  ASSERT_EQ(usages.size(), 1u);
  const auto& u = usages[0];
  EXPECT_EQ(u.line, 2u);
  // Counted from the start of the text, not of the line: 11 bytes for the first line with its CR
  // LF, then 23 within the second, gives 34.
  EXPECT_EQ(u.offset, text.find("load"));
  EXPECT_EQ(u.line_text, "let v = crate::config::load(1); // and more text here");
  EXPECT_EQ(u.snippet, " v = crate::config::load(1); // and more tex");  // 20 bytes each side
  EXPECT_TRUE(u.in_code);

  // Near the line's start the snippet starts there; it moves to character starts.
  const auto near = scan_qualified_usages("ab::load", "load");
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].snippet, "ab::load");
  // The name ends at byte 27, and 27 + 20 = 47 falls inside the "€" at bytes 45 to 47, so the end
  // moves on to 48.
  const std::string wide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                           "x::load\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                           "\xe2\x82\xac\xe2\x82\xac";
  const auto w = scan_qualified_usages(wide, "load");
  ASSERT_EQ(w.size(), 1u);
  // 23 bytes before the name: p - 20 = 3 falls inside an "é" and moves back to 2.
  EXPECT_EQ(w[0].snippet, wide.substr(2, 21 + 4 + 21));
  EXPECT_EQ(w[0].offset, 23u);
}

TEST(ScanQualifiedUsages, HostileInput) {
  EXPECT_TRUE(scan_qualified_usages("x::load", "").empty());
  EXPECT_TRUE(scan_qualified_usages("", "load").empty());
  EXPECT_TRUE(scan_qualified_usages("\"\\", "load").empty());  // a backslash at the very end
  EXPECT_TRUE(scan_qualified_usages("r###", "load").empty());
  // Both lengths are passed because a C string would end at the NUL, and the name has to match
  // across it.
  const std::string nul("a::lo\0ad::", 10);
  EXPECT_EQ(scan_qualified_usages(nul, std::string("lo\0ad", 5)).size(), 1u);
  // 4000 colons hold 3999 places where "::" starts; 2000 usages mean that the search goes on
  // behind each hit, without overlaps.
  const std::string colons(4000, ':');
  EXPECT_EQ(scan_qualified_usages(colons, "::").size(), colons.size() / 2);
  // On one line of over a million bytes the snippet still holds just 24: 20 before the name and
  // the name itself, which ends the text.
  const std::string big = std::string(1 << 20, 'l') + "::load";
  const auto far = scan_qualified_usages(big, "load");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].offset, big.size() - 4);
  EXPECT_EQ(far[0].snippet, big.substr(big.size() - 24));
}

TEST(ContainsQualifiedOccurrence, Table) {
  struct Case {
    std::string text, name;
    bool want;
  };
  // A match inside a longer name must not end the search: in "loadx load::" the first one runs on
  // into x and the second counts. The name "::" needs another pair beside it, and a single colon
  // is not enough.
  const std::vector<Case> cases = {
      {"use app::config::load;", "load", true},
      {"load::x", "load", true},
      {"let load = 1;", "load", false},
      {"x::load", "", false},
      {"lo", "load", false},
      {"aaa::", "aa", false},  // part of a longer name, at 0 and at 1
      {"PollSemaphore::new()", "Semaphore", false},
      {"crate::sync::Semaphores", "Semaphore", false},
      {"PollSemaphore::new(); sync::Semaphore", "Semaphore", true},
      {"a::aa", "aa", true},
      {"loadx load::", "load", true},
      {"::", "::", false},
      {"::::", "::", true},
      {":load", "load", false},
      {"load:", "load", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_qualified_occurrence(c.text, c.name), c.want) << c.text;
}

}  // namespace
}  // namespace tessarin::live_index
