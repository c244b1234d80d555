// Path classes, component matches, the seed-file filter and the scope and
// noise filters of explore's hits.
#include <gtest/gtest.h>

#include "support/hand_index.h"
#include "tools/explore/hits.h"

namespace tessarin::tools::explore_steps {
namespace {

// Checks how explore classifies paths and trims its collected hits, using hand-made tags and a
// hand-made index instead of a repository. The first tests give paths to the pure rules for test
// paths, weights, name matches and seed files. The last one fills hit maps and passes them through
// the scope and noise filters, which edit the maps in place. This helper sets the four tag flags
// by position, so the order of its arguments matters when reading the tables.
discovery::PathTags tags(bool generated, bool test, bool vendor, bool config_or_doc) {
  discovery::PathTags t;
  t.generated = generated;
  t.test = test;
  t.vendor = vendor;
  t.config_or_doc = config_or_doc;
  return t;
}

TEST(ExploreHits, PathClasses) {
  const auto test_tag = tags(false, true, false, false);
  const auto doc_tag = tags(false, false, false, true);
  // Test and documentation paths weigh 2, examples and fixtures 3, other paths 8. Letter case and
  // backslashes make no difference. A folder name counts when it stands below another folder:
  // src/docs/intro.rs weighs 2 by its path, while docs/intro.rs weighs 8 until a tag marks it as
  // documentation.
  struct Row {
    const char* path;
    // Null means the path has no tags and is judged by its text alone.
    const discovery::PathTags* tags;
    bool test;
    std::uint64_t weight;
  } rows[] = {
      {"tests/util.rs", nullptr, false, 8},
      {"tests/util.rs", &test_tag, true, 2},
      {"src/parser/Parser_Test.rs", nullptr, true, 2},
      {"src\\tests\\a.rs", nullptr, true, 2},
      {"test.rs", nullptr, false, 8},
      {"a/test.rs", nullptr, true, 2},
      {"a/b_spec.rs", nullptr, true, 2},
      {"x/__tests__/y.ts", nullptr, true, 2},
      {"src/docs/intro.rs", nullptr, false, 2},
      {"docs/intro.rs", nullptr, false, 8},
      {"docs/intro.rs", &doc_tag, false, 2},
      {"README.md", nullptr, false, 2},
      {"src/changelog_writer.rs", nullptr, false, 2},
      {"src/examples/demo.rs", nullptr, false, 3},
      {"a/Fixtures/x.rs", nullptr, false, 3},
      {"src/engine.rs", nullptr, false, 8},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_test_path(r.path, r.tags), r.test) << r.path;
    EXPECT_EQ(path_weight(r.path, r.tags), r.weight) << r.path;
  }
}

// Tests the two rules that look at a path without the index: how well a query term fits one path
// component, and whether a file may serve as a seed.
TEST(ExploreHits, ComponentsAndSeedFilter) {
  struct Row {
    const char* term;
    const char* component;
    // The flag tells whether the term matches and the number how well: parser scores 2 on
    // Parser.rs but 1 on parsers.py. A miss also carries 1, so the number means nothing without
    // the flag. The extension can matter too, as mod scores 1 on mod.cpp and 2 on mod.go.
    ComponentMatch want;
  } rows[] = {
      {"parser", "Parser.rs", {true, 2}}, {"parser", "parsers.py", {true, 1}}, {"parse", "lib.rs", {false, 1}},
      {"mod", "mod.cpp", {true, 1}},      {"mod", "mod.go", {true, 2}},        {"rs", ".rs", {false, 1}},
      {"x", "X", {true, 2}},
  };
  for (const auto& r : rows) EXPECT_EQ(match_path_component(r.term, r.component), r.want) << r.component;

  struct Seed {
    const char* path;
    discovery::PathTags tags;
    // These are permissions, and each lifts its own group: vendor admits vendor/x.rs but not
    // gen.rs, noise admits gen.rs, and tooling admits .obsidian/n.rs. Test and documentation files
    // stay out when just vendor and tooling are set.
    bool noise, vendor, tooling;
    bool excluded;
  } seeds[] = {
      {"vendor/x.rs", tags(false, false, true, false), false, true, false, false},
      {"vendor/x.rs", tags(false, false, true, false), false, false, false, true},
      {"gen.rs", tags(true, false, false, false), false, true, true, true},
      {"gen.rs", tags(true, false, false, false), true, false, false, false},
      {"docs/a.md", tags(false, false, false, true), false, true, true, true},
      {"src/a_test.rs", {}, false, true, true, true},
      {".obsidian/n.rs", {}, false, false, false, true},
      {".obsidian/n.rs", {}, false, false, true, false},
      {"src/a.rs", {}, false, false, false, false},
  };
  for (const auto& s : seeds)
    EXPECT_EQ(seed_file_excluded(s.path, s.tags, s.noise, s.vendor, s.tooling), s.excluded) << s.path;
}

TEST(ExploreHits, ScopeAndNoiseFilters) {
  auto index = testkit::hand_index({{"src/a.rs"}, {"srcgen/a.rs"}, {"Makefile"}, {"src/b.py"},
                                    {"vendor/v.rs"}, {"x/tests/t.rs"}, {"app.min.js"}});
  // Returns new maps for each row, since the scope filter removes entries from the ones it is
  // given. src/c.unknown is left out of the index on purpose.
  auto fill = [] {
    std::pair<ExploreSymbolHitMap, ExploreFileHitMap> m;
    for (const char* p : {"src/a.rs", "srcgen/a.rs", "Makefile", "src/b.py", "src/c.unknown"}) {
      symbol_hit_entry(m.first, "f", "fn", p).hits = 1;
      add_file_hit(m.second, p, "t", 1);
    }
    return m;
  };
  auto paths = [](const ExploreFileHitMap& files) {
    std::set<std::string> out;
    for (const auto& [p, h] : files) out.insert(p);
    return out;
  };
  using S = std::set<std::string>;
  // The prefix is compared as plain text with exact case, not folder by folder: "src" keeps
  // srcgen/a.rs, "src/" does not, and "Src" keeps nothing. A language filter also drops files
  // whose language is not known.
  struct Row {
    std::optional<std::string> prefix;
    std::optional<parsing::LanguageId> language;
    S want;
  } rows[] = {
      {"src", std::nullopt, {"src/a.rs", "srcgen/a.rs", "src/b.py", "src/c.unknown"}},
      {"Src", std::nullopt, {}},
      {std::nullopt, parsing::LanguageId::Rust, {"src/a.rs", "srcgen/a.rs"}},
      {"src/", parsing::LanguageId::Python, {"src/b.py"}},
  };
  for (const auto& r : rows) {
    auto [symbols, files] = fill();
    restrict_to_scope(symbols, files, r.prefix, r.language);
    EXPECT_EQ(paths(files), r.want);
    // Symbol and file hits must shrink to the same paths, or an answer could list symbols from
    // files outside the scope.
    S symbol_paths;
    for (const auto& [k, h] : symbols) symbol_paths.insert(k.path);
    EXPECT_EQ(symbol_paths, r.want);
  }

  ExploreFileHitMap files;
  add_file_hit(files, "src/a.rs", "t", 2);
  add_file_hit(files, "src/a.rs", "t", 3);
  add_file_hit(files, "src/a.rs", "u", 1);
  // Scores add up over repeated hits, 2 + 3 + 1 = 6, while a term is counted once per file, which
  // leaves two terms.
  EXPECT_EQ(files["src/a.rs"].score, 6u);
  EXPECT_EQ(files["src/a.rs"].matched_terms.size(), 2u);

  const auto hide = noise_flags(false, false, false);
  const auto vendor_ok = noise_flags(false, true, false);
  const auto all = noise_flags(true, false, false);
  // gone.rs is not in the index, and such a path counts as noise.
  for (const char* p : {"vendor/v.rs", "x/tests/t.rs", "app.min.js", "gone.rs"})
    EXPECT_TRUE(is_noise_result_path(hide, index, p)) << p;
  EXPECT_FALSE(is_noise_result_path(vendor_ok, index, "vendor/v.rs"));
  EXPECT_TRUE(is_noise_result_path(vendor_ok, index, "app.min.js"));
  EXPECT_FALSE(is_noise_result_path(all, index, "x/tests/t.rs"));
  // Permitting noise does not bring back a path that the index lacks; the same holds for an
  // ordinary source path when the index is empty.
  EXPECT_TRUE(is_noise_result_path(all, index, "gone.rs"));
  EXPECT_FALSE(is_noise_result_path(hide, index, "src/a.rs"));
  EXPECT_TRUE(is_noise_result_path(all, testkit::hand_index({}), "src/a.rs"));

  for (const char* p : {"vendor/v.rs", "src/a.rs", "gone.rs"}) add_file_hit(files, p, "t", 1);
  drop_noise_file_hits(files, hide, index);
  EXPECT_EQ(paths(files), S{"src/a.rs"});

  // Code lines follow the same plain-text prefix rule as the hit maps, and the lines that remain
  // keep their order.
  std::vector<ExploreCodeLine> lines{{"src/a.rs", "x", 1}, {"srcgen/a.rs", "y", 2}, {"lib/a.rs", "z", 3}};
  restrict_code_lines_to_prefix(lines, "src");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].path, "srcgen/a.rs");
}

}  // namespace
}  // namespace tessarin::tools::explore_steps
