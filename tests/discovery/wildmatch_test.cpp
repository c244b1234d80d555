/*
 * Checks glob matching and ignore rules by running tables of inputs with their expected answers.
 * The first two tests call wildmatch directly: one pins the meaning of each kind of pattern, the
 * other uses long star-heavy patterns that must still finish quickly. The last test parses ignore
 * text into patterns, loads them into a GitignoreMatcher for two folders and asks it about paths.
 * SCOPED_TRACE names the failing pair, since the rows share a single EXPECT line.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/gitignore.h"
#include "discovery/wildmatch.h"

using namespace tessarin::discovery;

TEST(Wildmatch, PathnameSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},  // "*" stops at "/"
      {"src/*.rs", "src/main.rs", true},
      {"src/*.rs", "src/a/main.rs", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a**b", "a/b", false},  // "**" inside a component is a plain star
      {"a**b", "axxb", true},
      {"?.c", "a.c", true},
      {"?", "/", false},
      {"[abc].c", "b.c", true},
      {"[!abc].c", "b.c", false},
      {"[^abc].c", "d.c", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[[:digit:]]*", "9lives", true},
      {"[[:digit:]]*", "lives", false},
      {"[[:bogus:]]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"foo[", "foo[", false},  // unterminated class never matches
      {"", "", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match);
  }
}

// Patterns a .gitignore may hold whose naive matching tries every way of
// splitting the text between the stars: each "**/" or "*a" once doubled the
// work, so these ran for hours (a load never became Ready). The answers are
// git's.
TEST(Wildmatch, ManyStarsAnswerWithoutTryingEverySplit) {
  auto times = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::string dirs = "a";
  for (int i = 0; i < 40; ++i) dirs += "/a";
  const std::string run = times("a", 60);
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  // The rows that fail do so at the very end of the text, which is the costly case: a naive
  // matcher gives up only after the last split.
  const Case cases[] = {
      {times("**/", 30) + "b", dirs + "/x.py", false},
      {times("**/", 30) + "x.py", dirs + "/x.py", true},
      {times("**/", 30) + "a/b", dirs + "/b", true},
      {times("*a", 40) + "b", run + "0.py", false},
      {times("*a", 40) + "b", run + "b", true},
      {times("*a", 40) + "b", run + "/b", false},  // "*" stops at "/"
      {times("a*", 40) + "?b", run + "xb", true},
      {"**/" + times("*a", 20) + "b/**", dirs + "/" + run + "b/c", true},
      {"**/" + times("*a", 20) + "c", dirs + "/" + run + "b/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.text);
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match);
  }
}

TEST(Gitignore, ParsingAndPrecedence) {
  // Thirteen characters of care per line: the comment and the blank line yield nothing, which
  // leaves nine patterns in file order, from "*.log" at 0 to "!bang" at 8. The last line ends in
  // "\r\n", and its glob must not keep the "\r".
  auto pats = parse_ignore_text("# comment\n\n*.log\n!keep.log\nbuild/\n/top.txt\ndoc/*.md\ntrail\\ \nspace   \n\\#hash\n\\!bang\r\n");
  // Must be fatal, because the lines below index up to pats[8].
  ASSERT_EQ(pats.size(), 9u);
  EXPECT_TRUE(pats[0].basename);
  EXPECT_TRUE(pats[1].negated);
  EXPECT_TRUE(pats[2].dir_only);
  EXPECT_EQ(pats[2].glob, "build");
  EXPECT_FALSE(pats[3].basename);
  EXPECT_EQ(pats[3].glob, "top.txt");
  // An escaped trailing space survives together with its backslash, while the bare spaces after
  // "space" are dropped.
  EXPECT_EQ(pats[5].glob, "trail\\ ");
  EXPECT_EQ(pats[6].glob, "space");
  EXPECT_EQ(pats[7].glob, "#hash");
  EXPECT_EQ(pats[8].glob, "!bang");

  GitignoreMatcher m("/r");
  m.add(IgnoreFile{"", pats});
  m.add(IgnoreFile{"sub", parse_ignore_text("!*.log\n/local\n")});
  struct Case {
    const char* path;
    bool dir;
    IgnoreMatch want;
  };
  // "keep.log" matches both "*.log" and "!keep.log" of the same file, and the later line decides.
  const Case cases[] = {
      {"x.log", false, IgnoreMatch::ignore},
      {"a/b/x.log", false, IgnoreMatch::ignore},
      {"keep.log", false, IgnoreMatch::whitelist},
      {"build", true, IgnoreMatch::ignore},
      {"build", false, IgnoreMatch::none},  // folders only
      {"top.txt", false, IgnoreMatch::ignore},
      {"a/top.txt", false, IgnoreMatch::none},  // anchored
      {"doc/a.md", false, IgnoreMatch::ignore},
      {"x/doc/a.md", false, IgnoreMatch::none},
      {"sub/x.log", false, IgnoreMatch::whitelist},  // the deeper file wins
      {"sub/local", false, IgnoreMatch::ignore},
      {"local", false, IgnoreMatch::none},
      {"./x.log", false, IgnoreMatch::ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.matched(c.path, c.dir), c.want);
  }
  // No pattern matches a.rs itself. The answer comes from its parent "build", which has to be
  // tried as a folder although the path is passed as a non-folder.
  EXPECT_EQ(m.matched_path_or_any_parents("build/out/a.rs", false), IgnoreMatch::ignore);
  EXPECT_EQ(m.matched_path_or_any_parents("src/a.rs", false), IgnoreMatch::none);
}
