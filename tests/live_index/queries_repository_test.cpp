// The queries over this checkout, checked against git grep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <fstream>
#include <map>
#include <sstream>

#include "live_index/build/load.h"
#include "live_index/relations/context_bundle.h"
#include "live_index/relations/implementations.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/references.h"
#include "live_index/relations/symbol_trace.h"
#include "live_index/search/symbol_search.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

// Returns the distinct output lines in sorted order, which the prefix lookups below rely on. The
// exit status is not looked at, so no match gives an empty set; tests that build their expectation
// from it assert that it is not empty. Files not yet added to git are searched too, binary ones
// are not.
std::set<std::string> git_grep(const std::vector<std::string>& args) {
  testkit::ProcessOptions opts;
  opts.args = {"grep", "--untracked", "-I"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = testkit::source_dir();
  const auto r = testkit::run_process("/usr/bin/git", opts);
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can have
// for bytes above 127.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool is_identifier(const std::string& s) {
  return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) == 0 && std::all_of(s.begin(), s.end(), word_char);
}

// "class X : public FeatureHook" or "struct X final : public FeatureHook" gives X.
std::optional<std::string> derived_class(const std::string& line) {
  // True when the first thing on the line is "//". A comment behind code does not count, as the
  // two positions then differ.
  if (line.find_first_not_of(" \t") == line.find("//")) return std::nullopt;  // a comment
  const std::size_t base = line.find("public FeatureHook");
  if (base == std::string::npos) return std::nullopt;
  const std::size_t end = base + std::string_view("public FeatureHook").size();
  // Refuses a longer base name, such as FeatureHookList.
  if (end < line.size() && word_char(line[end])) return std::nullopt;
  std::string head = line.substr(0, base);
  for (const char* key : {"class ", "struct "}) {
    // The last keyword before the base wins: "template <class T> class X : public FeatureHook"
    // gives X, not T. The name and the base have to stand on the same line.
    const std::size_t at = head.rfind(key);
    if (at == std::string::npos) continue;
    std::size_t from = at + std::strlen(key), to = from;
    while (to < head.size() && word_char(head[to])) ++to;
    if (to > from) return head.substr(from, to - from);
  }
  return std::nullopt;
}

// Loading the whole checkout is costly, so the tests share one index that is loaded before the
// first and freed after the last. They only read it; a test that published an update would change
// what the others see.
class OwnRepository : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = load_project(testkit::source_dir());
    ASSERT_TRUE(r.ok());
    shared_ = new std::shared_ptr<SharedIndex>(*r);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::shared_ptr<const LiveIndex> index() { return load_live_index(**shared_); }
  static std::shared_ptr<SharedIndex>* shared_;
};
std::shared_ptr<SharedIndex>* OwnRepository::shared_ = nullptr;

TEST_F(OwnRepository, EveryNameHitIsInAFileThatGitGrepLists) {
  const auto idx = index();
  std::vector<std::string> names;
  idx->references_by_name.for_each([&](const std::string& name, const RefList&) {
    if (name.size() > 2 && is_identifier(name)) names.push_back(name);
  });
  // Sorting makes the sample below independent of the order in which the map is walked.
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    // Spreads 50 picks evenly: with 1000 names it takes every 20th, from 0 to 980. At least 50
    // names are needed for the picks to differ.
    const std::string& name = names[i * names.size() / 50];
    std::vector<std::string> args = {"-l", "-w", "-F", "-e", name};
    // The query also returns references made through an alias, and their files need not contain
    // the name itself, so grep has to look for the aliases too.
    if (const AliasList* aliases = idx->import_aliases_by_target.find(name)) {
      aliases->for_each([&](std::string_view, const std::vector<std::string>& as) {
        for (const auto& a : as) args.insert(args.end(), {"-e", a});
      });
    }
    const auto listed = git_grep(args);
    const auto hits = find_references_by_name(*idx, name, std::nullopt);
    // Checked in one direction only, since grep also lists files that have the word just in a
    // comment or a string.
    for (const auto& h : hits) EXPECT_TRUE(listed.count(std::string(h.path))) << name << " in " << h.path;
  }
}

// The definitions map against a scan of every file's symbols, and symbol
// search through the name trigrams against the scan of every file's names.
TEST_F(OwnRepository, NameLookupsAnswerAsThePlainScans) {
  const auto idx = index();
  std::map<std::string, std::vector<std::string>> defined;
  idx->sorted_paths.for_each([&](std::string_view path) {
    for (const auto& s : idx->file(path)->symbols) {
      if (s.name.empty()) continue;
      auto& v = defined[s.name.str()];
      // The symbols of one file come together, so looking at the last path is enough to list a
      // file once however often it defines the name.
      if (v.empty() || v.back() != path) v.emplace_back(path);
    }
  });
  ASSERT_GE(defined.size(), 1000u);
  // Together with the lookup of every scanned name below, equal sizes rule out names that only the
  // map has.
  EXPECT_EQ(idx->definitions_by_name.size(), defined.size());
  std::vector<std::string> names;
  for (const auto& [name, paths] : defined) {
    const DefinitionPaths* got = definition_paths(idx->definitions_by_name, name);
    ASSERT_NE(got, nullptr) << name;
    ASSERT_EQ(std::vector<std::string>(got->begin(), got->end()), paths) << name;
    names.push_back(name);
  }
  // Whole names, their heads, middles and upper-cased forms, under the
  // filters that change which files count.
  std::vector<std::string> queries = {"parse", "PARSE_U64", "Index", "run_", "zzzq", "std", "sym", "::"};
  // Takes about 60 names over the whole range. The 1000 names asserted above also keep the step
  // from being 0, which would never end the loop.
  for (std::size_t i = 0; i < names.size(); i += names.size() / 60) {
    const std::string& n = names[i];
    queries.push_back(n);
    queries.push_back(n.substr(0, 3));
    if (n.size() > 6) queries.push_back(n.substr(2, 4));
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    queries.push_back(upper);
  }
  for (const std::string& q : queries) {
    // Variant 0 is the base, 1 adds tests, 2 adds vendor files and asks for "fn" only, and 3 stops
    // counting noise and sets the tier filter to 0.
    for (int variant = 0; variant < 4; ++variant) {
      search::SymbolSearchOptions o;
      o.count_noise = variant != 3;
      o.include_tests = variant == 1;
      o.include_vendor = variant == 2;
      o.tier_filter = variant == 3 ? 0 : 1;
      const std::optional<std::string> kind = variant == 2 ? std::optional<std::string>("fn") : std::nullopt;
      // The run without name grams is the reference. The counts are compared as well as the hits,
      // because a file passed over too early could leave the hits right and the counts wrong.
      const auto plain = search::run_symbol_search(*idx, q, kind, o, {.by_name_grams = false});
      const auto fast = search::run_symbol_search(*idx, q, kind, o, {});
      ASSERT_EQ(fast.hits, plain.hits) << q << " variant " << variant;
      ASSERT_EQ(fast.file_count, plain.file_count) << q;
      ASSERT_EQ(fast.hidden, plain.hidden) << q;
      ASSERT_EQ(fast.noise, plain.noise) << q;
    }
  }
}

TEST_F(OwnRepository, FeatureHookImplementationsAreTheClassesDerivingFromIt) {
  const auto idx = index();
  std::set<std::string> want;
  // With -h the lines come without the file name, so derived_class sees the source line from its
  // first character.
  for (const std::string& line : git_grep({"-h", "-F", "-e", "public FeatureHook", "--", "*.cpp", "*.h"})) {
    if (auto name = derived_class(line)) want.insert(*name);
  }
  ASSERT_FALSE(want.empty());
  std::set<std::string> got;
  for (const auto& e : find_implementations(*idx, "FeatureHook", "trait")) got.insert(e.type_name);
  EXPECT_EQ(got, want);
  // Two names written out by hand, so the result does not rest on derived_class alone.
  EXPECT_TRUE(got.count("DefaultWriteHook"));
  EXPECT_TRUE(got.count("FrecencyWriteHook"));
}

TEST_F(OwnRepository, CallsOfParseU64AreOnLinesGitGrepReports) {
  const auto idx = index();
  const auto lines = git_grep({"-n", "-w", "-F", "parse_u64"});
  std::set<std::string> files;
  for (const auto& h : find_references_by_name(*idx, "parse_u64", parsing::ReferenceKind::Call)) {
    const std::string at = std::string(h.path) + ":" + std::to_string(h.reference->line_start + 1) + ":";
    // A prefix sorts before everything that begins with it, so if any line starts with it, the
    // first one not below it does.
    const auto it = lines.lower_bound(at);
    EXPECT_TRUE(it != lines.end() && it->starts_with(at)) << at;
    // The defining file is left out, so the floor of 3 counts files that call it from elsewhere.
    if (h.path != "src/common/text.cpp") files.insert(std::string(h.path));
  }
  EXPECT_GE(files.size(), 3u);
}

// Line `line` (1-based) of a checked-out file, without its line break.
std::string line_of(const std::string& path, std::uint32_t line) {
  std::ifstream in(testkit::source_dir() / path, std::ios::binary);
  std::string text;
  for (std::uint32_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  // The file is read in binary mode, so a CR LF line still has its CR here.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

TEST_F(OwnRepository, ImportersOfTheModelHeaderAreTheFilesIncludingIt) {
  const auto idx = index();
  // Takes any include whose last path part is model with some extension, whatever directory comes
  // before it.
  std::set<std::string> want;
  for (const std::string& p : git_grep({"-l", "-E", "-e", R"(^\s*#\s*include\s*["<]([^">]*/)?model\.[^">/]*[">])",
                                        "--", "*.c", "*.cc", "*.cpp", "*.cxx", "*.h", "*.hpp", "*.hh"})) {
    // Grep can list files that the index does not hold; only those it holds can be expected as
    // importers.
    if (p != "src/parsing/model.h" && idx->file(p) != nullptr) want.insert(p);
  }
  ASSERT_FALSE(want.empty());
  std::set<std::string> got;
  for (const auto& h : find_file_importers(*idx, "src/parsing/model.h")) got.insert(std::string(h.path));
  EXPECT_EQ(got, want);
  std::set<std::string> dependents;
  for (const auto& d : collect_file_dependents(*idx, "src/parsing/model.h")) {
    dependents.insert(d.path);
    // The quoted lines are compared with the files on disk, so the checkout must not change while
    // the test runs.
    for (const auto& r : d.references) EXPECT_EQ(r.line_text, line_of(d.path, r.line)) << d.path << ":" << r.line;
  }
  EXPECT_EQ(dependents, want);
}

TEST_F(OwnRepository, BundleAndTraceOfParseU64) {
  const auto idx = index();
  auto outcome = build_symbol_trace(*idx, "src/common/text.cpp", "parse_u64", "fn", std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SymbolTrace>(outcome));
  const SymbolTrace& t = std::get<SymbolTrace>(outcome);
  const IndexedFile* file = idx->file("src/common/text.cpp");
  ASSERT_NE(file, nullptr);
  const auto* s = &*std::find_if(file->symbols.begin(), file->symbols.end(),
                                 [](const auto& x) { return x.name == "parse_u64"; });
  const std::string_view content(file->content);
  // The body is exactly the bytes from byte_start up to, but not including, byte_end.
  EXPECT_EQ(t.bundle.body, content.substr(s->byte_start, s->byte_end - s->byte_start));
  EXPECT_TRUE(t.bundle.body.find("parse_u64(") != std::string::npos);
  const auto lines = git_grep({"-n", "-w", "-F", "parse_u64"});
  std::set<std::string> files;
  for (const auto& c : t.bundle.callers.entries) {
    // Unlike line_start above, this line already starts at 1, so nothing is added.
    const std::string at = c.path + ":" + std::to_string(c.line) + ":";
    const auto it = lines.lower_bound(at);
    EXPECT_TRUE(it != lines.end() && it->starts_with(at)) << at;
    if (c.path != "src/common/text.cpp") files.insert(c.path);
  }
  EXPECT_GE(files.size(), 3u);
  // This file and the sibling trim below are fixed expectations: moving or renaming either in the
  // sources means changing the test.
  EXPECT_TRUE(std::any_of(t.dependents.begin(), t.dependents.end(),
                          [](const FileDependent& d) { return d.path == "src/install/version.cpp"; }));
  EXPECT_TRUE(std::any_of(t.siblings.begin(), t.siblings.end(), [](const SiblingSymbol& x) { return x.name == "trim"; }));
}

}  // namespace
}  // namespace tessarin::live_index
