// The change tools' path filters: prefix, language and code-only.
#include <gtest/gtest.h>

#include "tools/core/change_filters.h"
#include "tools/core/language_filter.h"

namespace tessarin::tools {
namespace {

// Runs the two path filters over one shared list and compares the kept paths, order included. One
// filter takes prefix and language as user text, normalizes them and can fail; the other takes the
// prefix literally and a language already parsed. The list holds near misses on purpose, such as
// src2 beside src and lib.RS beside lib.rs.
const std::vector<std::string> kPaths = {"src/main.rs", "src2/a.rs", "config.toml", "README.md", ".env",
                                         "package.json", "Makefile", "src/lib.RS", "src/lib.rs", "web/site.css",
                                         "docs/x.yaml"};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(ChangeFilters, ChangedPathsTable) {
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> language;
    bool code_only;
    std::string kept;  // or "!" and the error
  };
  const std::string all = joined(kPaths);
  // A normalized prefix loses its trailing slash and matches as plain text, so src also keeps
  // src2/a.rs. Language matching respects case in the extension and drops lib.RS. A named language
  // outranks code-only, which is why json keeps package.json. The last row matches no path, yet
  // its unsupported language is still an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, all},
      {"", "  ", false, all},
      {"./", std::nullopt, false, all},
      {"src", std::nullopt, false, "src/main.rs,src2/a.rs,src/lib.RS,src/lib.rs"},
      {" .\\src\\ ", std::nullopt, false, "src/main.rs,src2/a.rs,src/lib.RS,src/lib.rs"},
      {"././/src/", std::nullopt, false, "src/main.rs,src2/a.rs,src/lib.RS,src/lib.rs"},
      {std::nullopt, std::nullopt, true, "src/main.rs,src2/a.rs,src/lib.rs,web/site.css"},
      {std::nullopt, " TypeScript ", false, ""},
      {std::nullopt, "rust", false, "src/main.rs,src2/a.rs,src/lib.rs"},
      {std::nullopt, "json", true, "package.json"},
      {std::nullopt, "md", false, "README.md"},
      {"src/", "Rust", true, "src/main.rs,src2/a.rs,src/lib.rs"},
      {std::nullopt, "ts", false, "!" + std::string(kUnsupportedLanguageText)},
      {"nothing/", "yml", false, "!" + std::string(kUnsupportedLanguageText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("(none)") + " | " + c.language.value_or("(none)"));
    auto r = filter_changed_paths(kPaths, c.prefix, c.language, c.code_only);
    EXPECT_EQ(r.ok() ? joined(*r) : "!" + r.error().message(), c.kept);
  }
}

TEST(ChangeFilters, DiffPathsUseThePrefixAsGiven) {
  auto kept = [](std::optional<std::string> prefix, std::optional<parsing::LanguageId> language, bool code_only) {
    std::vector<std::string> out;
    for (auto v : filter_diff_paths(kPaths, prefix, language, code_only)) out.emplace_back(v);
    return joined(out);
  };
  EXPECT_EQ(kept(".\\src\\", std::nullopt, false), "");
  EXPECT_EQ(kept("./src", std::nullopt, false), "");
  // The slash is kept here, so src2/a.rs drops out, unlike in the table above.
  EXPECT_EQ(kept("src/", std::nullopt, false), "src/main.rs,src/lib.RS,src/lib.rs");
  EXPECT_EQ(kept("", std::nullopt, true), "src/main.rs,src2/a.rs,src/lib.rs,web/site.css");
  // Code-only alone would drop config.toml; naming its language keeps it.
  EXPECT_EQ(kept(std::nullopt, parsing::LanguageId::Toml, true), "config.toml");
}

}  // namespace
}  // namespace tessarin::tools
