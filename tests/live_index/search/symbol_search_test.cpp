#include "live_index/search/symbol_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/admission.h"
#include "live_index/build/file_indexing.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/search/name_grams.h"
#include "live_index/search/name_grams_support.h"

namespace tessarin::live_index::search {
namespace {

using parsing::LanguageId;
using parsing::SymbolKind;
using parsing::SymbolRecord;

// A record parsed the way a load parses it (names lower-cased on the way).
std::shared_ptr<const IndexedFile> parsed(const std::string& path, const std::string& content, LanguageId language) {
  FileIndexResult r = index_file_content(path, content, language, discovery::classify_path_tags(path));
  IndexedFile f = build_indexed_file(std::move(r), content);
  f.relative_path = path;
  return std::make_shared<const IndexedFile>(std::move(f));
}

SymbolRecord sym(std::string name, SymbolKind kind, std::uint32_t start, std::uint32_t end, std::uint32_t line) {
  SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.byte_start = start;
  s.byte_end = end;
  s.line_start = line;
  s.line_end = line;
  return s;
}

LiveIndex fixture_index() {
  LiveIndex idx = new_empty_live_index();
  auto add = [&](const std::string& path, const std::string& content, LanguageId language) {
    add_file_derived_entries(idx, path, parsed(path, content, language));
  };
  add("src/parse.rs",
      "pub fn parse() {}\n"
      "pub fn parser() {}\n"
      "pub fn parse_file() {}\n"
      "pub fn do_parse() {}\n"
      "pub struct Widget {}\n"
      "pub struct Ab {}\n"
      "impl Widget {\n"
      "    pub fn render(&self) {}\n"
      "}\n"
      "#[cfg(test)]\n"
      "mod tests {\n"
      "    fn parse_helper() {}\n"
      "}\n",
      LanguageId::Rust);
  add("b/x.rs", "fn run() {}\n", LanguageId::Rust);
  add("a/y.rs", "fn run() {}\nconst MAX_RUN: u32 = 1;\n", LanguageId::Rust);
  add("lib/size.py", "def größe_berechnen():\n    pass\n", LanguageId::Python);
  add("lib/shapes.go", "package lib\n\ntype Zz struct{}\n", LanguageId::Go);
  add("tests/parse_test.rs", "fn parse() {}\n", LanguageId::Rust);  // a test folder
  // A module named "test" in another language: skipped by byte range.
  IndexedFile m;
  m.relative_path = "m/mod.py";
  m.language = LanguageId::Python;
  m.content = std::string(100, ' ');
  m.symbols = {sym("test", SymbolKind::Module, 0, 100, 0), sym("parse_in_module", SymbolKind::Function, 10, 50, 1),
               sym("parse_outside", SymbolKind::Function, 100, 120, 9)};
  add_file_derived_entries(idx, "m/mod.py", std::move(m));
  return idx;
}

// "name path:line class" per hit.
std::vector<std::string> shown(const SymbolSearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) {
    out.push_back(fmt::format("{} {}:{} {}{}", h.name, h.path, h.line, static_cast<int>(h.match_class),
                              h.kind == "fn" ? "" : " " + h.kind));
  }
  return out;
}

struct Row {
  std::string label;
  std::string query;
  std::optional<std::string> kind;
  std::vector<std::string> want;
  std::uint64_t file_count;
  std::uint64_t hidden;
  std::uint64_t limit = 50;
  bool include_tests = false;
};

TEST(SymbolSearch, Table) {
  const LiveIndex idx = fixture_index();
  const std::vector<Row> rows = {
      {"tiers and tie keys",
       "Parse",
       std::nullopt,
       {"parse src/parse.rs:1 0", "parser src/parse.rs:2 1", "parse_file src/parse.rs:3 1",
        "parse_outside m/mod.py:10 1", "do_parse src/parse.rs:4 2"},
       2,
       0},
      {"test modules and test folders included",
       "parse",
       std::nullopt,
       {"parse src/parse.rs:1 0", "parse tests/parse_test.rs:1 0", "parser src/parse.rs:2 1",
        "parse_file src/parse.rs:3 1", "parse_helper src/parse.rs:12 1", "parse_outside m/mod.py:10 1",
        "parse_in_module m/mod.py:2 1", "do_parse src/parse.rs:4 2"},
       3,
       0,
       50,
       true},
      {"browse by kind: shortest first, then bytes",
       "",
       "struct",
       {"Ab src/parse.rs:6 1 struct", "Zz lib/shapes.go:3 1 struct", "Widget src/parse.rs:5 1 struct"},
       2,
       0},
      {"equal exact hits in path order", "run", std::nullopt,
       {"run a/y.rs:1 0", "run b/x.rs:1 0", "MAX_RUN a/y.rs:2 2 const"}, 2, 0},
      {"FN is the display word of functions and methods", "render", "FN", {"render src/parse.rs:8 0"}, 1, 0},
      {"function is the alias of functions only", "render", "function", {}, 0, 0},
      {"method is the alias of methods", "render", "method", {"render src/parse.rs:8 0"}, 1, 0},
      {"All filters nothing", "run", "All", {"run a/y.rs:1 0", "run b/x.rs:1 0", "MAX_RUN a/y.rs:2 2 const"}, 2, 0},
      {"constant alias", "run", "constant", {"MAX_RUN a/y.rs:2 2 const"}, 1, 0},
      {"an unknown kind passes nothing", "run", "widget", {}, 0, 0},
      {"the empty kind passes nothing", "run", "", {}, 0, 0},
      {"full Unicode lower-casing", "Größe", std::nullopt, {"größe_berechnen lib/size.py:1 1"}, 1, 0},
      {"limit 0 keeps nothing and hides every hit", "parse", std::nullopt, {}, 0, 5, 0},
      {"limit cuts after the order", "parse", std::nullopt, {"parse src/parse.rs:1 0", "parser src/parse.rs:2 1"}, 1, 3,
       2},
      {"no name contains it", "zzz", std::nullopt, {}, 0, 0},
  };
  for (const Row& row : rows) {
    SymbolSearchOptions o;
    o.limit = row.limit;
    o.include_tests = row.include_tests;
    for (bool parallel : {true, false}) {
      const SymbolSearchResult r =
          run_symbol_search(idx, row.query, row.kind, o, {.parallel = parallel, .by_name_grams = parallel});
      EXPECT_EQ(shown(r), row.want) << row.label;
      EXPECT_EQ(r.file_count, row.file_count) << row.label;
      EXPECT_EQ(r.hidden, row.hidden) << row.label;
    }
  }
}

TEST(SymbolSearch, FileFilters) {
  const LiveIndex idx = fixture_index();
  SymbolSearchOptions o;
  o.scope = PathScope::directory("src/");
  EXPECT_EQ(shown(run_symbol_search(idx, "run", std::nullopt, o)), std::vector<std::string>{});
  o.scope = PathScope::exact("a/y.rs");
  EXPECT_EQ(shown(run_symbol_search(idx, "run", std::nullopt, o)).size(), 2u);
  o.scope = PathScope::any();
  o.language = static_cast<std::uint8_t>(LanguageId::Python);
  EXPECT_EQ(shown(run_symbol_search(idx, "parse", std::nullopt, o)),
            (std::vector<std::string>{"parse_outside m/mod.py:10 1"}));
  o.language = kAnyLanguage;
  o.tier_filter = 2;  // class 1 only: none of these files
  EXPECT_TRUE(run_symbol_search(idx, "parse", std::nullopt, o).hits.empty());
}

// A record without its lowered names (restored, or built by hand and
// shared as is) is lower-cased on the fly and answers the same.
TEST(SymbolSearch, RecordsWithoutLoweredNames) {
  LiveIndex idx = new_empty_live_index();
  auto f = std::make_shared<IndexedFile>();
  f->relative_path = "a.rs";
  f->symbols = {sym("ÉCOLE_Run", SymbolKind::Function, 0, 1, 0), sym("run", SymbolKind::Function, 2, 3, 1)};
  ASSERT_FALSE(f->lowered_names.covers(2));
  add_file_derived_entries(idx, "a.rs", std::shared_ptr<const IndexedFile>(f));
  EXPECT_EQ(shown(run_symbol_search(idx, "école", std::nullopt, {})),
            std::vector<std::string>{"ÉCOLE_Run a.rs:1 1"});
  EXPECT_EQ(shown(run_symbol_search(idx, "RUN", std::nullopt, {})),
            (std::vector<std::string>{"run a.rs:2 0", "ÉCOLE_Run a.rs:1 2"}));
}

// The name trigrams follow each version: names a change adds are found,
// names it drops are not, and an older version keeps answering as it did.
TEST(SymbolSearch, NameTrigramsFollowVersions) {
  LiveIndex idx = fixture_index();
  const auto names = [](const LiveIndex& i, std::string_view q) {
    std::vector<std::string> out;
    for (const auto& h : run_symbol_search(i, q, std::nullopt, {}).hits) out.push_back(h.name + " " + h.path);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(idx, "widget"), (V{"Widget src/parse.rs", "impl Widget src/parse.rs"}));
  const LiveIndex before = clone_live_index(idx);
  add_file_derived_entries(idx, "src/gadget.rs", parsed("src/gadget.rs", "fn gadgetron() {}\n", LanguageId::Rust));
  add_file_derived_entries(idx, "src/parse.rs", parsed("src/parse.rs", "fn gadget_parse() {}\n", LanguageId::Rust));
  EXPECT_EQ(names(idx, "gadget"), (V{"gadgetron src/gadget.rs", "gadget_parse src/parse.rs"}));
  EXPECT_EQ(names(idx, "widget"), V{});
  EXPECT_EQ(names(before, "widget"), (V{"Widget src/parse.rs", "impl Widget src/parse.rs"}));
  EXPECT_EQ(names(before, "gadget"), V{});
  remove_path_entries(idx, "src/gadget.rs");
  EXPECT_EQ(names(idx, "gadget"), (V{"gadget_parse src/parse.rs"}));
}

// A full build adds its names before the version serves: its first search
// grows no trigrams. A copy changed once its original is gone still answers
// as the plain scan does, and so does an older version.
TEST(SymbolSearch, NameTrigramsPreparedByTheBuild) {
  const auto built = [](const std::string& dir, const std::string& stem) {
    LiveIndex idx = new_empty_live_index();
    for (int i = 0; i < 30; ++i) {
      const std::string path = fmt::format("{}/f{}.rs", dir, i);
      idx.files.set(path, parsed(path, fmt::format("fn {0}_{1}() {{}}\nfn {0}_shared() {{}}\n", stem, i), LanguageId::Rust));
    }
    assemble_derived_maps(idx);
    prepare_name_grams(idx.definitions_by_name);
    return idx;
  };
  const auto agreed = [](const LiveIndex& idx, std::string_view q) {
    const SymbolSearchResult fast = run_symbol_search(idx, q, std::nullopt, {});
    const SymbolSearchResult plain = run_symbol_search(idx, q, std::nullopt, {}, {.parallel = false, .by_name_grams = false});
    EXPECT_EQ(fast.hits, plain.hits) << q;
    EXPECT_EQ(fast.file_count, plain.file_count) << q;
    EXPECT_EQ(fast.hidden, plain.hidden) << q;
    return shown(fast);
  };
  using V = std::vector<std::string>;
  auto first = std::make_unique<LiveIndex>(built("p", "qzprep"));
  const LiveIndex second = built("q", "qzsecond");
  const std::size_t bytes = name_grams_bytes();
  EXPECT_EQ(agreed(*first, "qzprep_2"), (V{"qzprep_2 p/f2.rs:1 0", "qzprep_20 p/f20.rs:1 1", "qzprep_21 p/f21.rs:1 1",
                                            "qzprep_22 p/f22.rs:1 1", "qzprep_23 p/f23.rs:1 1", "qzprep_24 p/f24.rs:1 1",
                                            "qzprep_25 p/f25.rs:1 1", "qzprep_26 p/f26.rs:1 1", "qzprep_27 p/f27.rs:1 1",
                                            "qzprep_28 p/f28.rs:1 1", "qzprep_29 p/f29.rs:1 1"}));
  EXPECT_EQ(agreed(second, "qzsecond_shared").size(), 30U);
  EXPECT_EQ(name_grams_bytes(), bytes);

  LiveIndex changed = clone_live_index(*first);
  first.reset();
  add_file_derived_entries(changed, "p/late.rs", parsed("p/late.rs", "fn qzprep_late() {}\n", LanguageId::Rust));
  EXPECT_EQ(agreed(changed, "qzprep_la"), V{"qzprep_late p/late.rs:1 1"});
  EXPECT_EQ(agreed(second, "qzprep_la"), V{});
  EXPECT_EQ(agreed(changed, "_shared").size(), 30U);
}

// A restore holds its names back from the grams until it has published:
// meanwhile a search looks through the files' names, grows no grams and
// answers as the plain scan; once they are in, the grams answer the same.
TEST(SymbolSearch, NamesHeldBackFromTheGramsAreScanned) {
  LiveIndex idx = new_empty_live_index();
  for (int i = 0; i < 30; ++i) {
    const std::string path = fmt::format("h/f{}.rs", i);
    idx.files.set(path, parsed(path, fmt::format("fn qzheld_{0}() {{}}\nfn qzheld_shared() {{}}\n", i), LanguageId::Rust));
  }
  FileMap files = idx.files;
  install_full_build(idx, assemble_full_build(std::move(files), indexing_pool()));
  const auto agreed = [&](std::string_view q) {
    const SymbolSearchResult fast = run_symbol_search(idx, q, std::nullopt, {});
    const SymbolSearchResult plain = run_symbol_search(idx, q, std::nullopt, {}, {.parallel = false, .by_name_grams = false});
    EXPECT_EQ(fast.hits, plain.hits) << q;
    EXPECT_EQ(fast.hidden, plain.hidden) << q;
    return fast.hits.size() + fast.hidden;
  };
  auto later = std::make_unique<NameGramsLater>(idx.definitions_by_name);
  EXPECT_EQ(name_candidates_when_ready(idx.definitions_by_name, "qzheld"), std::nullopt);
  const std::size_t bytes = name_grams_bytes();
  EXPECT_EQ(agreed("qzheld_1"), 11U);
  EXPECT_EQ(agreed("qzheld_shared"), 30U);
  EXPECT_EQ(name_grams_bytes(), bytes);
  later->prepare();
  ASSERT_TRUE(name_candidates_when_ready(idx.definitions_by_name, "qzheld").has_value());
  EXPECT_FALSE(name_candidates_when_ready(idx.definitions_by_name, "qzheld")->empty());
  EXPECT_EQ(agreed("qzheld_1"), 11U);
  later.reset();
  // Dropped unprepared, the names are caught up by the first query.
  LiveIndex other = new_empty_live_index();
  other.files.set("o/a.rs", parsed("o/a.rs", "fn qzdropped() {}\n", LanguageId::Rust));
  FileMap other_files = other.files;
  install_full_build(other, assemble_full_build(std::move(other_files), indexing_pool()));
  { NameGramsLater dropped(other.definitions_by_name); }
  EXPECT_TRUE(name_candidates_when_ready(other.definitions_by_name, "qzdropped").has_value());
}

// Thirty files under `dir`, each defining `<stem>_<i>` and `<stem>_shared`,
// built (the build makes its name grams), then handed to them again when asked.
std::unique_ptr<LiveIndex> stem_project(const std::string& dir, const std::string& stem, bool prepare) {
  auto idx = std::make_unique<LiveIndex>(new_empty_live_index());
  for (int i = 0; i < 30; ++i) {
    const std::string path = fmt::format("{}/f{}.rs", dir, i);
    idx->files.set(path, parsed(path, fmt::format("fn {0}_{1}() {{}}\nfn {0}_shared() {{}}\n", stem, i), LanguageId::Rust));
  }
  assemble_derived_maps(*idx);
  if (prepare) prepare_name_grams(idx->definitions_by_name);
  return idx;
}

// How many hits a search by the name grams shows, once it found what the
// plain scan finds.
std::size_t shown_as_by_scan(const LiveIndex& idx, std::string_view q) {
  const SymbolSearchResult fast = run_symbol_search(idx, q, std::nullopt, {});
  const SymbolSearchResult plain = run_symbol_search(idx, q, std::nullopt, {}, {.parallel = false, .by_name_grams = false});
  EXPECT_EQ(fast.hits, plain.hits) << q;
  return shown(fast).size();
}

// The postings of a closed project's names go once no version they cover
// is left, and searches made afterwards, on a new build or on a version
// that only queries catch up, answer as the plain scan does.
TEST(SymbolSearch, NameTrigramsGoWithTheLastVersionTheyCover) {
  if (const std::string held = testing_support::name_grams_held_elsewhere(); !held.empty()) GTEST_SKIP() << held;
  const auto built = stem_project;
  const auto agreed = shown_as_by_scan;
  auto first = built("p", "qzgone", true);
  auto second = built("q", "qzkept", true);
  EXPECT_EQ(agreed(*second, "qzkept_shared"), 30U);
  const std::size_t both = name_grams_bytes();
  ASSERT_GT(both, 0U);
  // While a version they cover lives, nothing goes.
  release_name_grams_of_gone_versions();
  EXPECT_EQ(name_grams_bytes(), both);
  EXPECT_EQ(agreed(*first, "qzgone_1"), 11U);
  first.reset();
  second.reset();
  release_name_grams_of_gone_versions();
  EXPECT_EQ(name_grams_bytes(), 0U);
  auto caught_up = built("r", "qzlater", false);
  EXPECT_EQ(agreed(*caught_up, "qzlater_2"), 11U);
  auto prepared = built("s", "qzagain", true);
  EXPECT_EQ(agreed(*prepared, "qzagain_shared"), 30U);
  EXPECT_EQ(agreed(*caught_up, "qzlater_shared"), 30U);
}

// A project that defines no name (only comments, or its named files all
// gone) holds no postings: once the named projects close too, everything
// goes, whether the nameless one met the grams through its build (as a
// restore does) or through queries alone; searches afterwards answer as the
// plain scan does.
TEST(SymbolSearch, NameTrigramsGoAfterAProjectWithoutNames) {
  if (const std::string held = testing_support::name_grams_held_elsewhere(); !held.empty()) GTEST_SKIP() << held;
  const auto named = [](const std::string& dir, const std::string& stem) { return stem_project(dir, stem, false); };
  const auto agreed = shown_as_by_scan;
  const std::string comment = "// qzquiet: no code here\n";
  struct Case {
    const char* label;
    std::function<std::unique_ptr<LiveIndex>()> nameless;
  };
  const std::vector<Case> cases = {
      {"built",
       [&] {
         auto idx = std::make_unique<LiveIndex>(new_empty_live_index());
         for (int i = 0; i < 5; ++i) {
           const std::string path = fmt::format("n/c{}.rs", i);
           idx->files.set(path, parsed(path, comment, LanguageId::Rust));
         }
         assemble_derived_maps(*idx);
         return idx;
       }},
      {"queried only",
       [&] {
         auto idx = std::make_unique<LiveIndex>(new_empty_live_index());
         add_file_derived_entries(*idx, "n/c.rs", parsed("n/c.rs", comment, LanguageId::Rust));
         return idx;
       }},
      {"its names removed",
       [&] {
         auto idx = std::make_unique<LiveIndex>(new_empty_live_index());
         add_file_derived_entries(*idx, "n/gone.rs", parsed("n/gone.rs", "fn qzremoved_one() {}\n", LanguageId::Rust));
         EXPECT_EQ(agreed(*idx, "qzremoved"), 1U);
         remove_path_entries(*idx, "n/gone.rs");
         return idx;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kept = named("p", "qzopen");
    EXPECT_EQ(agreed(*kept, "qzopen_shared"), 30U);
    auto nameless = c.nameless();
    EXPECT_EQ(agreed(*nameless, "qzquiet"), 0U);
    EXPECT_EQ(agreed(*nameless, "qzopen"), 0U);
    ASSERT_GT(name_grams_bytes(), 0U);
    nameless.reset();
    kept.reset();
    release_name_grams_of_gone_versions();
    EXPECT_EQ(name_grams_bytes(), 0U);
    auto later = named("q", "qzlater");
    EXPECT_EQ(agreed(*later, "qzlater_2"), 11U);
    EXPECT_EQ(agreed(*later, "qzopen"), 0U);
    later.reset();
    release_name_grams_of_gone_versions();
  }
}

// The build's postings, made on pools of any size, hold what the query
// path's own catch-up makes: the same grams, each with its ids in the same
// order. Enough names for several runs, short and non-ASCII ones among them.
TEST(SymbolSearch, NameTrigramsAlikeOnAnyPool) {
  LiveIndex idx = new_empty_live_index();
  for (int i = 0; i < 40; ++i) {
    std::string content = fmt::format("def \u00c9t\u00e9_{0}(): pass\ndef q{0}(): pass\n", i);
    for (int k = 0; k < 300; ++k) content += fmt::format("def qzpool_{}_{}(): pass\n", i, k);
    const std::string path = fmt::format("p{}/m{}.py", i % 3, i);
    idx.files.set(path, parsed(path, content, LanguageId::Python));
  }
  assemble_derived_maps(idx);
  ASSERT_GT(idx.definitions_by_name.size(), 12000u);
  const auto plain = name_gram_postings_for_testing(idx.definitions_by_name, nullptr);
  ASSERT_GT(plain.size(), 100u);
  IndexingPool serial(1, kDefaultStackBytes, "ng-serial");
  IndexingPool parallel(6, kDefaultStackBytes, "ng-parallel");
  EXPECT_EQ(name_gram_postings_for_testing(idx.definitions_by_name, &serial), plain);
  EXPECT_EQ(name_gram_postings_for_testing(idx.definitions_by_name, &parallel), plain);
}

// A gram's ids are stored as differences from the one before: a name
// interned long before the others (a smaller id, added after larger ones)
// and names thousands of ids apart come back as the plain scan finds them.
TEST(SymbolSearch, NameTrigramsKeepIdsAddedOutOfOrderAndFarApart) {
  const parsing::Name early("qzorder_early");
  for (int i = 0; i < 20000; ++i) (void)parsing::Name(fmt::format("qzorder_filler_{}", i));
  LiveIndex idx = new_empty_live_index();
  for (int i = 0; i < 3; ++i) {
    const std::string path = fmt::format("o/f{}.rs", i);
    idx.files.set(path, parsed(path, fmt::format("fn qzorder_late_{}() {{}}\n", i), LanguageId::Rust));
    for (int k = 0; k < 20000; ++k) (void)parsing::Name(fmt::format("qzorder_gap_{}_{}", i, k));
  }
  assemble_derived_maps(idx);
  prepare_name_grams(idx.definitions_by_name);
  add_file_derived_entries(idx, "o/early.rs", parsed("o/early.rs", "fn qzorder_early() {}\n", LanguageId::Rust));
  ASSERT_LT(early.id(), idx.file("o/f0.rs")->symbols[0].name.id());
  using V = std::vector<std::string>;
  for (const auto& [query, expected] : std::vector<std::pair<std::string, V>>{
           {"qzorder", {"qzorder_early o/early.rs:1 1", "qzorder_late_0 o/f0.rs:1 1", "qzorder_late_1 o/f1.rs:1 1",
                        "qzorder_late_2 o/f2.rs:1 1"}},
           {"der_ea", {"qzorder_early o/early.rs:1 2"}},
           {"late_2", {"qzorder_late_2 o/f2.rs:1 2"}},
       }) {
    const SymbolSearchResult fast = run_symbol_search(idx, query, std::nullopt, {});
    const SymbolSearchResult plain =
        run_symbol_search(idx, query, std::nullopt, {}, {.parallel = false, .by_name_grams = false});
    EXPECT_EQ(shown(fast), expected) << query;
    EXPECT_EQ(fast.hits, plain.hits) << query;
  }
}

// Names back to back in one buffer: an occurrence across two names is no hit,
// and a later occurrence inside the name still is.
TEST(SymbolSearch, OccurrencesAcrossNamesDoNotCount) {
  LiveIndex idx = new_empty_live_index();
  IndexedFile f;
  f.relative_path = "a.rs";
  f.symbols = {sym("xab", SymbolKind::Function, 0, 1, 0), sym("cab", SymbolKind::Function, 2, 3, 1),
               sym("", SymbolKind::Function, 4, 5, 2), sym("bcabc", SymbolKind::Function, 6, 7, 3)};
  add_file_derived_entries(idx, "a.rs", std::move(f));
  // The buffer "xabcabbcabc": "abc" first spans "xab|cab", then lies inside "bcabc" at 2.
  EXPECT_EQ(shown(run_symbol_search(idx, "abc", std::nullopt, {})), std::vector<std::string>{"bcabc a.rs:4 2"});
  EXPECT_EQ(shown(run_symbol_search(idx, "", "fn", {})),
            (std::vector<std::string>{" a.rs:3 0", "cab a.rs:2 1", "xab a.rs:1 1", "bcabc a.rs:4 1"}));
}

// The compact keys and partial sort give the head of the stable sort the
// order is defined by, over many files and hits.
TEST(SymbolSearch, AgreesWithTheStableSortOverManyFiles) {
  std::mt19937 rng(7);
  const std::vector<std::string> parts = {"ab", "Ab", "b", "ba", "ÄB", "x", "_", "abab"};
  LiveIndex idx = new_empty_live_index();
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    IndexedFile f;
    f.relative_path = fmt::format("d{}/f{}.rs", rng() % 7, i);
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
      std::string name;
      for (int j = static_cast<int>(rng() % 3) + 1; j > 0; --j) name += parts[rng() % parts.size()];
      f.symbols.push_back(sym(name, static_cast<SymbolKind>(rng() % 3), k, k + 1, static_cast<std::uint32_t>(k)));
    }
    const std::string path = f.relative_path;
    add_file_derived_entries(idx, path, std::move(f));
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string query : {"ab", "", "b", "äb", "bab", "b_x", "abab"}) {
    struct Ref {
      int cls;
      std::uint32_t key;
      std::string name, path;
      std::uint32_t line;
    };
    std::vector<Ref> all;
    const std::string q = text::to_lower(query);
    for (const auto& p : paths) {
      for (const auto& s : idx.file(p)->symbols) {
        const std::string l = text::to_lower(s.name);
        const auto at = l.find(q);
        if (at == std::string::npos) continue;
        if (l == q) {
          all.push_back({0, 0, s.name, p, s.line_start + 1});
        } else if (at == 0) {
          all.push_back({1, static_cast<std::uint32_t>(s.name.size()), s.name, p, s.line_start + 1});
        } else {
          all.push_back({2, static_cast<std::uint32_t>(at), s.name, p, s.line_start + 1});
        }
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) {
      if (a.cls != b.cls) return a.cls < b.cls;
      if (a.key != b.key) return a.key < b.key;
      return a.name < b.name;
    });
    for (std::uint64_t limit : {1ULL, 37ULL, 100000ULL}) {
      SymbolSearchOptions o;
      o.limit = limit;
      const SymbolSearchResult r = run_symbol_search(idx, query, std::nullopt, o);
      const std::size_t n = std::min<std::size_t>(limit, all.size());
      ASSERT_EQ(r.hits.size(), n) << query;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(r.hits[i].name, all[i].name) << query << " " << i;
        ASSERT_EQ(r.hits[i].path, all[i].path) << query << " " << i;
        ASSERT_EQ(r.hits[i].line, all[i].line) << query << " " << i;
      }
      EXPECT_EQ(r.hidden, all.size() - n);
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::search
