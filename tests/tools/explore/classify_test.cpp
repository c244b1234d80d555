// The question readers of the ask router, row by row.
#include <gtest/gtest.h>

#include "tools/explore/classify.h"

namespace tessarin::tools::smart_query {
namespace {

// One article is removed only when a space follows it, so "theory" and a lone "the" stay whole.
// Just that one space goes with it, which leaves " b" from "a  b". The first letter may be a
// capital, but "THE" is not taken as an article.
TEST(SmartQuery, StripLeadingArticle) {
  const std::pair<const char*, const char*> rows[] = {
      {"The parser", "parser"}, {"the parser", "parser"}, {"THE parser", "THE parser"}, {"a", "a"},
      {"an apple", "apple"},    {"an", "an"},             {"a  b", " b"},           {"An ox", "ox"},
      {"A b", "b"},             {"the", "the"},           {"", ""},                 {"theory", "theory"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(strip_leading_article(in), out) << in;
}

// Words are trimmed of outer punctuation, dropped when one character is left, and kept once in
// their first spelling. "Parser parser PARSER x" therefore gives just Parser, and "a." disappears,
// while "::" and underscores survive the trimming.
TEST(SmartQuery, SplitQueryWords) {
  using W = std::vector<std::string>;
  const std::pair<const char*, W> rows[] = {
      {"How does the Watcher's flush() work? (watcher)",
       {"How", "does", "the", "Watcher's", "flush", "work", "watcher"}},
      {"Parser parser PARSER x", {"Parser"}},
      {"  tools::exec,  config?\t\n(Router) ", {"tools::exec", "config", "Router"}},
      // Ideographic space and no-break space cut; letters beyond ASCII are kept.
      {"caf\xc3\xa9\xe3\x80\x80na\xc3\xafve\xc2\xa0__x__", {"caf\xc3\xa9", "na\xc3\xafve", "__x__"}},
      // ASCII folding only: the two forms of the accented word differ.
      {"\xc3\x89t\xc3\xa9 \xc3\xa9t\xc3\xa9", {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
      {"?? ! a. -- ::", {"::"}},
      {"", {}},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(split_query_words(in), out) << in;
}

TEST(SmartQuery, Shapes) {
  struct Row {
    const char* text;
    // At most one of the three is true in each row, and a row with none is ordinary text.
    bool path, symbol, code;
  };
  // The extension must be in lower case, so lib.RS is no path. A symbol needs "::", an inner
  // underscore or a capital after the first letter: parseConfig passes, Parser and a_ do not.
  // Brackets count as code only in pairs, in either order, so "}{" passes and "(x" fails.
  const Row rows[] = {
      {"lib.rs", true, false, false},
      {"docs/", true, false, false},
      {"C:\\x", true, false, false},
      {"config.yml", true, false, false},
      {"README.md", true, false, false},
      {"lib.RS", false, false, false},
      {"config", false, false, false},
      {"", false, false, false},
      {"Vec::new", false, true, false},
      {"__init__", false, true, false},
      {"a_b", false, true, false},
      {"a_", false, false, false},
      {"___", false, false, false},
      {"foo.bar", false, false, false},
      {"fooBar baz", false, false, false},
      {"Parser", false, false, false},
      {"parseConfig", false, true, false},
      {"IOError", false, true, false},
      {"foo-bar", false, false, false},
      {"Gr\xc3\xb6\xc3\x9f\xc3\x89", false, true, false},  // Unicode upper case
      {"if (x)", false, false, true},
      {"match {}", false, false, true},
      {"(x", false, false, false},
      {"x == y", false, false, true},
      {"a->b", false, false, true},
      {"pub fn", false, false, true},
      {"}{", false, false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(looks_like_path(r.text), r.path) << r.text;
    EXPECT_EQ(looks_like_symbol(r.text), r.symbol) << r.text;
    EXPECT_EQ(looks_like_code(r.text), r.code) << r.text;
  }
}

TEST(SmartQuery, TargetAndScope) {
  // The part after the connecting word is a scope only if it looks like a path or a symbol;
  // otherwise the text stays whole, as with "run in tests". "within" is preferred to a later "in",
  // so the scope "tools::exec in main.rs" is not split again.
  const std::pair<const char*, QueryTarget> split_rows[] = {
      {"parse in src/config.rs", {"parse", "src/config.rs"}},
      {"parse in the parser", {"parse in the parser", std::nullopt}},
      {"run within tools::exec in main.rs", {"run", "tools::exec in main.rs"}},
      {"run in tests", {"run in tests", std::nullopt}},
      {"a in b in c.rs", {"a in b", "c.rs"}},  // the last occurrence
      {" in src/", {"in src/", std::nullopt}},  // no target before it
      {"x under y::z", {"x", "y::z"}},
      {"  x  ", {"x", std::nullopt}},
  };
  for (const auto& [in, out] : split_rows) EXPECT_EQ(split_target_scope(in), out) << in;

  struct Row {
    // The remainder after the phrase, already in lower case. It is looked up in the question to
    // get the original capitals back, and used as it is when the question does not contain it.
    const char* rest;
    const char* question;
    QueryTarget out;
  };
  const Row rows[] = {
      {"parse_config in src/config.rs", "who calls Parse_Config in src/config.rs", {"Parse_Config", "src/config.rs"}},
      {"show", "show me Show", {"show", std::nullopt}},  // the first occurrence gives the case
      {"absent", "who calls X", {"absent", std::nullopt}},
      {"gr\xc3\xb6\xc3\x9f""e", "who calls GR\xc3\xb6\xc3\x9f""E", {"GR\xc3\xb6\xc3\x9f""E", std::nullopt}},
  };
  for (const auto& r : rows) EXPECT_EQ(extract_query_target(r.rest, r.question), r.out) << r.question;
}

}  // namespace
}  // namespace tessarin::tools::smart_query
