/*
 * Checks how globs compile and match, then how search options and path scopes use patterns and
 * paths. Glob::compile yields either a Glob or an error string, so each test first asserts which
 * one it holds and then reads it. The two tables fix the matching rules and the exact error texts,
 * with Filter and Path mode side by side because one pattern can answer differently in each. The
 * later tests cover the wrapping of those errors by build_glob_filters, a long input that cannot
 * match, and path_in_scope.
 */
#include "live_index/search/glob.h"

#include <gtest/gtest.h>

#include "live_index/search/filters.h"

namespace tessarin::live_index::search {
namespace {

struct GlobRow {
  const char* pattern;
  const char* path;
  GlobMode mode;
  bool matches;
};

TEST(Glob, MatchTable) {
  constexpr auto F = GlobMode::Filter;
  constexpr auto P = GlobMode::Path;
  const GlobRow rows[] = {
      {"*.rs", "main.rs", F, true},
      {"*.rs", "src/main.rs", F, false},
      {"**/*.rs", "main.rs", F, true},
      {"**/*.rs", "src/a/main.rs", F, true},
      {"src/**", "src/a/b.rs", F, true},
      {"src/**", "src", F, false},
      {"src/**/x.rs", "src/x.rs", F, true},
      {"src/**/x.rs", "src/a/b/x.rs", F, true},
      {"src/**/x.rs", "srcx/x.rs", F, false},
      {"**", "a/b/c", F, true},
      {"**/detail/**", "boost/detail/a.hpp", F, true},
      {"**/detail/**", "detail/a.hpp", F, true},
      {"**/detail/**", "boost/details/a.hpp", F, false},
      {"src/*", "src/a/b.rs", F, false},
      {"src/*", "src/a/b.rs", P, true},
      {"src/**.rs", "src/a/b.rs", P, true},
      {"a?c", "abc", F, true},
      {"a?c", "a/c", F, false},
      {"a?c", "a/c", P, true},
      {"a[bc]d", "acd", F, true},
      {"a[!b]d", "acd", F, true},
      {"a[!b]d", "abd", F, false},
      {"a[^b]d", "a/d", F, true},  // a negated class lists no separator rule
      {"[a-c]x", "bx", F, true},
      {"[]]x", "]x", F, true},
      {"[a-]x", "-x", F, true},
      {"{a,b}.rs", "b.rs", F, true},
      {"{a,b}.rs", "c.rs", F, false},
      {"x{a,}y", "xay", F, true},
      {"x{a,}y", "xy", F, false},  // empty alternatives are dropped
      {"x{}y", "xy", F, true},
      {"src\\*.rs", "src/a.rs", F, true},
      {"src\\*.rs", "src\\a.rs", P, true},
      {"*.RS", "a.rs", F, false},
      {"é*", "été.txt", F, true},
      {"?", "é", F, true},
      {"a,b", "a,b", F, true},
  };
  for (const auto& row : rows) {
    auto g = Glob::compile(row.pattern, row.mode);
    // A fatal assert, since std::get on the error alternative would throw and hide which pattern
    // failed to compile.
    ASSERT_TRUE(std::holds_alternative<Glob>(g)) << row.pattern;
    EXPECT_EQ(std::get<Glob>(g).matches(row.path), row.matches)
        << row.pattern << " vs " << row.path << (row.mode == GlobMode::Path ? " (path mode)" : "");
  }
}

// The texts are compared whole, so rewording an error breaks this table. "[]" counts as unclosed
// because a "]" right after the opening bracket is a member of the class, the same rule that lets
// "[]]x" match "]x" above.
TEST(Glob, ErrorTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"a**", "invalid use of **; must be one path component"},
      {"**a/b", "invalid use of **; must be one path component"},
      {"a/***", "invalid use of **; must be one path component"},
      {"x{**/a}", "invalid use of **; must be one path component"},
      {"[abc", "unclosed character class; missing ']'"},
      {"[", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
  };
  for (const auto& [pattern, cause] : rows) {
    auto g = Glob::compile(pattern, GlobMode::Filter);
    ASSERT_TRUE(std::holds_alternative<std::string>(g)) << pattern;
    EXPECT_EQ(std::get<std::string>(g), cause) << pattern;
  }
  // In path mode "**" is just "*".
  EXPECT_TRUE(std::holds_alternative<Glob>(Glob::compile("a**", GlobMode::Path)));
  // Path mode relaxes the rule for "**" but still rejects a class without its closing bracket.
  EXPECT_TRUE(std::holds_alternative<std::string>(Glob::compile("[abc", GlobMode::Path)));
}

// Both options start out invalid, so the first result shows which one is reported when either
// could be.
TEST(Glob, FilterErrorsNameTheOptionIncludeFirst) {
  TextSearchOptions o;
  o.glob = "src/{a";
  o.exclude_glob = "[x";
  auto r = build_glob_filters(o);
  ASSERT_TRUE(std::holds_alternative<TextSearchError>(r));
  EXPECT_EQ(std::get<TextSearchError>(r).text(),
            "Invalid glob for `glob` ('src/{a'): error parsing glob 'src/{a': unclosed alternate group; missing '}' "
            "(maybe escape '{' with '[{]'?)");
  // An empty include glob counts as not given: it raises no error, and the one in exclude_glob
  // comes to light.
  o.glob = "";
  r = build_glob_filters(o);
  ASSERT_TRUE(std::holds_alternative<TextSearchError>(r));
  EXPECT_EQ(std::get<TextSearchError>(r).text(),
            "Invalid glob for `exclude_glob` ('[x'): error parsing glob '[x': unclosed character class; missing ']'");
  o.exclude_glob.reset();
  r = build_glob_filters(o);
  ASSERT_TRUE(std::holds_alternative<GlobFilters>(r));
  EXPECT_FALSE(std::get<GlobFilters>(r).glob.has_value());
}

// The path holds no "b", so the answer is false however the stars divide the 20000 letters. A
// matcher that tried every division would not finish in useful time; the test has no time check of
// its own and would simply hang.
TEST(Glob, LongPathsDoNotBacktrack) {
  auto g = Glob::compile("*a*a*a*a*a*a*a*a*b", GlobMode::Path);
  ASSERT_TRUE(std::holds_alternative<Glob>(g));
  EXPECT_FALSE(std::get<Glob>(g).matches(std::string(20000, 'a')));
}

// A directory scope covers the directory itself and what lies below it, compared at a slash, so
// "srcx/a.rs" is outside "src/". A scope made only of slashes does not turn into one that accepts
// every path.
TEST(PathScope, DirectoryAndExact) {
  EXPECT_TRUE(path_in_scope(PathScope::directory("src/"), "src/a.rs"));
  EXPECT_TRUE(path_in_scope(PathScope::directory("src/"), "src"));
  EXPECT_FALSE(path_in_scope(PathScope::directory("src/"), "srcx/a.rs"));
  EXPECT_FALSE(path_in_scope(PathScope::directory("///"), "a.rs"));
  EXPECT_TRUE(path_in_scope(PathScope::exact("a.rs"), "a.rs"));
  EXPECT_FALSE(path_in_scope(PathScope::exact("a.rs"), "b/a.rs"));
  EXPECT_TRUE(path_in_scope(PathScope::any(), "x"));
}

}  // namespace
}  // namespace tessarin::live_index::search
