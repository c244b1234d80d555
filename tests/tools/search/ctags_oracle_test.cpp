// search_symbols against universal-ctags: for the class, struct, enum and
// function definitions ctags finds (this checkout's C++ sources and a
// generated Rust, Python, Go, Java and TypeScript project), a search by name
// in the file's folder lists the name in that file at ctags' line or up to
// five lines above. Skipped without ctags.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/support.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;

// Uses ctags as an independent judge of symbol search. Each test collects paths, has ctags list
// the definitions in them, and passes the resulting tags to a shared check. That check loads the
// same root into an index, searches for each name in its file's folder and looks for the expected
// line in the printed answer. Results are counted per language, and each language must reach the
// given share, so a few differences between the two parsers are tolerated. Tag paths have to be
// relative to the root that is loaded, because they are compared with the paths in the search
// output.
struct Tag {
  std::string name, path, kind, language;
  unsigned line = 0;
};

// Runs ctags once over the given paths and reads one JSON object per output line. Running in root
// keeps relative paths relative in the tags.
std::vector<Tag> ctags_definitions(const fs::path& root, const std::vector<std::string>& paths) {
  testkit::ProcessOptions opts;
  // The field letters ask for the line number, the full kind name and the language, which are read
  // below. The extras option leaves out symbols visible in one file only, and "-f -" writes to
  // standard output.
  opts.args = {"--output-format=json", "--fields=+nKl", "--extras=-F", "-f", "-"};
  opts.args.insert(opts.args.end(), paths.begin(), paths.end());
  opts.cwd = root;
  opts.timeout_ms = 120000;
  auto r = testkit::run_process("/usr/bin/ctags", opts);
  std::vector<Tag> out;
  std::istringstream lines(r.out);
  // Go functions have the kind "func". Kinds such as "method" and "member" aren't in the set, so
  // those tags are not checked.
  static const std::set<std::string> kinds{"class", "struct", "enum", "function", "func"};
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off a malformed line yields a discarded value, which isn't an object
    // and is skipped by the next check. That check has to come first, since value() throws on
    // anything but an object.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("_type", "") != "tag" || !kinds.contains(j.value("kind", ""))) continue;
    Tag t{j.value("name", ""), j.value("path", ""), j.value("kind", ""), j.value("language", ""), j.value("line", 0u)};
    if (t.name.empty() || t.name.starts_with("__anon") || t.line == 0) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The languages' share of tags search_symbols lists at ctags' place; misses
// are printed for the closing note.
void expect_oracle(const fs::path& root, const std::vector<Tag>& tags, double min_share) {
  auto loaded = live_index::load_project(root);
  ASSERT_TRUE(loaded.ok());
  runtime::Runtime rt(2);
  auto server = new_tool_context(
      "oracle", std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt}), root, nullptr);
  // The context is created with a fixed Ready state and no index, so the loaded one has to be
  // attached before the first search.
  server.shared_index = *loaded;
  std::map<std::string, std::pair<unsigned, unsigned>> per_language;  // found, total
  std::map<std::string, std::vector<std::string>> misses;
  for (const Tag& t : tags) {
    SearchSymbolsInput in;
    in.query = t.name;
    // Narrowing the search to the file's folder keeps a common name elsewhere in the project from
    // using up the 100 results.
    in.path_prefix = fs::path(t.path).parent_path().generic_string();
    // A file directly under the root has an empty parent path, so the root is spelled out as the
    // prefix.
    if (in.path_prefix->empty()) in.path_prefix = "./";
    in.limit = 100;
    in.include_tests = true;
    const std::string text = rt.block_on(search_symbols(server, in));
    bool found = false;
    for (unsigned back = 0; back <= 5 && back < t.line && !found; ++back) {
      const unsigned line = t.line - back;
      std::istringstream body(text);
      for (std::string l; std::getline(body, l);) {
        // The name alone, or qualified by its class or namespace.
        if (l.starts_with(fmt::format("  {}: ", line)) && l.find(fmt::format("  ({})  [", t.path)) != std::string::npos &&
            (l.find(" " + t.name + "  (") != std::string::npos || l.find("::" + t.name + "  (") != std::string::npos)) {
          found = true;
          break;
        }
      }
    }
    // A reference into the map, which starts a new language at 0 of 0. The total grows for misses
    // as well, so each entry has a total of at least 1 and the division below is defined.
    auto& [ok, total] = per_language[t.language];
    ++total;
    if (found) {
      ++ok;
    } else {
      misses[t.language].push_back(fmt::format("{} {} {}:{}", t.kind, t.name, t.path, t.line));
    }
  }
  // Without any tags the loop below would check nothing and the test would pass.
  ASSERT_FALSE(per_language.empty());
  for (const auto& [language, counts] : per_language) {
    const double share = static_cast<double>(counts.first) / counts.second;
    std::cout << fmt::format("ctags oracle {}: {}/{} ({:.1f}%)\n", language, counts.first, counts.second, 100 * share);
    for (const auto& m : misses[language]) std::cout << "  miss: " << m << "\n";
    // The bound is inclusive: at 0.95, a language with 20 tags may miss one, since 19 / 20 is
    // 0.95.
    EXPECT_GE(share, min_share) << language;
  }
}

// Tests the same fixed path that ctags_definitions runs.
bool have_ctags() { return ::access("/usr/bin/ctags", X_OK) == 0; }

TEST(CtagsOracle, ThisCheckoutsCppSources) {
  if (!have_ctags()) GTEST_SKIP() << "universal-ctags is not installed";
  testkit::ProcessOptions opts;
  // Headers ".h" are C to the index (as specified), so C++ classes in them
  // are not parsed; the oracle covers the C++ translation units.
  opts.args = {"ls-files", "--", "src/*.cpp"};
  opts.cwd = testkit::source_dir();
  // In a git path pattern the star also matches slashes, so sources in nested folders are listed
  // too.
  auto r = testkit::run_process("/usr/bin/git", opts);
  std::vector<std::string> paths;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) paths.push_back(l);
  // Guards against a listing that failed or came back nearly empty, which would leave little to
  // compare.
  ASSERT_GT(paths.size(), 50u);
  auto tags = ctags_definitions(testkit::source_dir(), paths);
  std::erase_if(tags, [](const Tag& t) { return t.language != "C++"; });
  expect_oracle(testkit::source_dir(), tags, 0.95);
}

TEST(CtagsOracle, GeneratedProjectInFiveLanguages) {
  if (!have_ctags()) GTEST_SKIP() << "universal-ctags is not installed";
  testkit::TempDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    std::string rs, py, go, java, ts;
    for (int j = 0; j < 6; ++j) {
      // The pair of file and item numbers makes each name unique in the project, for example
      // Point2_3 in pkg2, so a hit can't come from another folder.
      const std::string n = fmt::format("{}_{}", i, j);
      // Doubled braces are literal braces in a format string. The doc line above compute_ gives
      // the search a possible start one line above the place ctags reports.
      rs += fmt::format("pub struct Point{0} {{\n    x: i32,\n}}\n\npub enum Mode{0} {{\n    A,\n    B,\n}}\n\n"
                        "/// Docs.\npub fn compute_{0}(a: i32) -> i32 {{\n    a + {1}\n}}\n\n"
                        "impl Point{0} {{\n    pub fn norm_{0}(&self) -> i32 {{\n        self.x\n    }}\n}}\n\n",
                        n, j);
      // The decorator sits one line above the def that ctags reports, a case the five-line
      // allowance covers.
      py += fmt::format("class Shape{0}:\n    def area_{0}(self):\n        return {1}\n\n\n"
                        "@staticmethod\ndef helper_{0}(x):\n    return x\n\n\n",
                        n, j);
      go += fmt::format("type Item{0} struct {{\n\tID int\n}}\n\nfunc Build{0}(n int) *Item{0} {{\n\treturn &Item{0}{{ID: n}}\n}}\n\n"
                        "func (it *Item{0}) Size{0}() int {{\n\treturn it.ID\n}}\n\n",
                        n);
      ts += fmt::format("export class Widget{0} {{\n  size(): number {{\n    return {1};\n  }}\n}}\n\n"
                        "export enum Color{0} {{\n  Red,\n  Blue,\n}}\n\n"
                        "export function make{0}(n: number): number {{\n  return n * 2;\n}}\n\n",
                        n, j);
      java += fmt::format("  static class Inner{0} {{\n    int v{0}() {{ return {1}; }}\n  }}\n\n  enum Kind{0} {{ A, B }}\n\n", n, j);
    }
    const std::string dir = fmt::format("pkg{}", i);
    tmp.write(dir + "/lib.rs", rs);
    tmp.write(dir + "/shapes.py", py);
    tmp.write(dir + "/items.go", "package pkg\n\n" + go);
    tmp.write(dir + "/widgets.ts", ts);
    tmp.write(dir + fmt::format("/Outer{}.java", i),
              fmt::format("package pkg;\n\npublic class Outer{} {{\n{}}}\n", i, java));
    for (const char* f : {"lib.rs", "shapes.py", "items.go", "widgets.ts"}) paths.push_back(dir + "/" + f);
    paths.push_back(dir + fmt::format("/Outer{}.java", i));
  }
  auto tags = ctags_definitions(tmp.path(), paths);
  std::set<std::string> languages;
  for (const auto& t : tags) languages.insert(t.language);
  // The share is judged just for languages that have tags, so a language ctags didn't report would
  // go unnoticed without this check.
  EXPECT_EQ(languages, (std::set<std::string>{"Go", "Java", "Python", "Rust", "TypeScript"}));
  expect_oracle(tmp.path(), tags, 0.95);
}

}  // namespace
}  // namespace tessarin::tools::search_tools
