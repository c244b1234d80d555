// The engine against ripgrep over the same files: same files, same lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/regex.h"
#include "live_index/build/load.h"
#include "live_index/search/text_search.h"
#include "support/support.h"

namespace tessarin::live_index::search {
namespace {

namespace fs = std::filesystem;

// Looks through the PATH entries in order and takes the first executable "rg". Empty entries are
// passed over, and an unset PATH gives no answer, which makes the caller skip the test.
std::optional<fs::path> find_rg() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / "rg";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Selects both the engine call and the ripgrep flags: Literal becomes -F with one -e per term,
// while the other two become a single -P pattern.
enum class Mode { Literal, Regex, WholeWord };

struct OracleRow {
  Mode mode;
  std::vector<std::string> terms;  // one pattern for Regex
  bool case_sensitive;
};

using Lines = std::set<std::pair<std::string, std::uint64_t>>;

// Opens the default filters and lifts both limits, because ripgrep is given every indexed file and
// prints every matching line. Anything held back here would look like a matching error. A failed
// search is recorded and returns an empty set, as a fatal assert cannot be used in a function that
// returns a value.
Lines engine_lines(const LiveIndex& index, const OracleRow& row) {
  TextSearchOptions o;
  o.limit = UINT64_MAX;
  o.max_per_file = UINT64_MAX;
  o.include_generated = o.include_tests = o.include_vendor = o.include_personal_tooling = true;
  o.tier_filter = 0;
  o.case_sensitive = row.case_sensitive;
  o.whole_word = row.mode == Mode::WholeWord;
  const bool regex = row.mode == Mode::Regex;
  // A regex goes in as the single query; literal and whole-word rows go in as a list of terms,
  // with whole_word set in the options.
  auto r = regex ? run_text_search(index, row.terms[0], std::nullopt, true, o)
                 : run_text_search(index, std::nullopt, row.terms, false, o);
  Lines out;
  if (auto* e = std::get_if<TextSearchError>(&r)) {
    ADD_FAILURE() << e->text();
    return out;
  }
  const auto& result = std::get<TextSearchResult>(r);
  // Shows that no limit cut the answer short before the sets are compared.
  EXPECT_EQ(result.omitted_matches, 0u);
  for (const auto& h : result.hits) {
    // Several matches on one line fold into one entry, as ripgrep prints a matching line once.
    for (const auto& m : h.matches) out.emplace(h.path, m.line);
  }
  return out;
}

// Runs ripgrep in the project root on the indexed relative paths, so both sides search the same
// files and spell them the same way.
Lines rg_lines(const fs::path& rg, const fs::path& root, const std::vector<std::string>& files, const OracleRow& row) {
  testkit::ProcessOptions p;
  p.cwd = root;
  p.timeout_ms = 300000;
  // --no-config keeps a user's settings out, -a searches binary-looking files as text, and -H
  // prints the path even for a single file. --null ends the path with a NUL byte, so a colon in a
  // path cannot be taken for the separator.
  p.args = {"--no-config", "-a", "-n", "-H", "--null", row.case_sensitive ? "-s" : "-i"};
  if (row.mode == Mode::Literal) {
    p.args.push_back("-F");
    for (const auto& t : row.terms) p.args.insert(p.args.end(), {"-e", t});
  } else {
    p.args.push_back("-P");
    std::string pattern = row.terms[0];
    if (row.mode == Mode::WholeWord) {
      std::string joined;
      // Terms are escaped and grouped: "Result" and "Error" give \b(?:Result|Error)\b. Without the
      // group each \b would bind to one alternative only.
      for (std::size_t i = 0; i < row.terms.size(); ++i) joined += (i ? "|" : "") + common::regex_escape(row.terms[i]);
      pattern = fmt::format("\\b(?:{})\\b", joined);
    }
    p.args.insert(p.args.end(), {"-e", pattern});
  }
  p.args.push_back("--");
  p.args.insert(p.args.end(), files.begin(), files.end());
  const auto result = testkit::run_process(rg, p);
  // Exit code 1 means that no line matched, which is a valid answer for a row; other codes are
  // failures.
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err;
  Lines out;
  std::stringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto nul = line.find('\0');
    if (nul == std::string::npos) continue;
    const auto colon = line.find(':', nul + 1);
    out.emplace(line.substr(0, nul), std::stoull(line.substr(nul + 1, colon - nul - 1)));
  }
  return out;
}

// The file list comes from the index, so this compares matching and not which files a project load
// admits. It returns void because the skip and the fatal asserts leave it by a plain return;
// callers should do nothing after it.
void compare_with_rg(const fs::path& root, const std::vector<OracleRow>& rows) {
  const auto rg = find_rg();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  auto shared = load_project(root);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  const auto index = load_live_index(**shared);
  std::vector<std::string> files;
  index->files.for_each([&](const std::string& path, const auto&) { files.push_back(path); });
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t total = 0;
  for (const OracleRow& row : rows) {
    const Lines ours = engine_lines(*index, row);
    const Lines theirs = rg_lines(*rg, root, files, row);
    total += theirs.size();
    // The counts per file give a short first report of where the sides differ; the sets below also
    // catch equal counts on different lines.
    std::map<std::string, std::size_t> our_counts, their_counts;
    for (const auto& [p, l] : ours) ++our_counts[p];
    for (const auto& [p, l] : theirs) ++their_counts[p];
    EXPECT_EQ(our_counts, their_counts) << "pattern " << fmt::format("{}", fmt::join(row.terms, " | "));
    EXPECT_EQ(ours, theirs) << "pattern " << fmt::format("{}", fmt::join(row.terms, " | "));
  }
  EXPECT_GT(total, rows.size());  // the rows do find something
  std::fprintf(stderr, "%zu files, %zu matching lines over %zu rows\n", files.size(), total, rows.size());
}

// Regex rows must hold exactly one term, since only the first is read. The "(?i)search" row asks
// for case-sensitive search and leaves it to the inline flag to override that on both sides.
const std::vector<OracleRow> kRows = {
    {Mode::Literal, {"return"}, false},
    {Mode::Literal, {"TextSearch"}, true},
    {Mode::Literal, {"fn"}, false},
    {Mode::Literal, {"include", "namespace"}, false},
    {Mode::Literal, {"std::string", "std::vector<"}, true},
    {Mode::Literal, {"caf\xC3\xA9"}, true},
    {Mode::Regex, {"std::[a-z_]+<"}, true},
    {Mode::Regex, {"\\bauto\\b"}, true},
    {Mode::Regex, {"[A-Z][a-z]+Error"}, true},
    {Mode::Regex, {"TODO|FIXME|XXX"}, false},
    {Mode::Regex, {"\\b[a-z]+_[0-9]+\\b"}, true},
    {Mode::Regex, {"(?i)search"}, true},
    {Mode::Regex, {"fo+ba?r"}, false},
    {Mode::Regex, {"^import"}, true},  // the first line of a file that opens with a byte-order mark
    {Mode::Regex, {"^#include"}, true},
    {Mode::WholeWord, {"index"}, false},
    {Mode::WholeWord, {"Result", "Error"}, true},
};

// Each file carries an edge case of line splitting or decoding: CRLF, doubled carriage returns, no
// final newline, an empty file, a lone byte-order mark. The vendor and tests paths check that
// engine_lines really opens those filters.
TEST(RipgrepOracle, FixtureTree) {
  testkit::TempDir dir;
  dir.write("src/crlf.rs", "fn return_one() {\r\n    return 1;\r\n}\r\n");
  dir.write("src/crcr.rs", "fn x() {}\r\r\n// TODO return\r\r\nfoobar\r\n");
  dir.write("src/nofinal.py", "def f():\n    return FooBar");
  std::string long_line(200000, 'x');
  long_line += " return include namespace FIXME ";
  dir.write("src/long.rs", long_line + "\n" + long_line);
  dir.write("src/unicode.rs", "// caf\xC3\xA9 CAF\xC3\x89 r\xC3\xA9sultat Result\nlet index_1 = auto_2;\n");
  dir.write("src/empty.rs", "");
  dir.write("src/bom.py", "\xEF\xBB\xBFimport os\nimport sys\n");
  dir.write("src/bom_only.py", "\xEF\xBB\xBF");
  dir.write("vendor/lib/v.rs", "fn vendored() { return std::string(); }\n");
  dir.write("tests/t_test.rs", "#[test] fn t() { let e: ParseError; index }\n");
  dir.write("src/app.cpp", "#include <vector>\nnamespace a { std::vector<int> v; auto x = std::move_if(v); }\n");
  compare_with_rg(dir.path(), kRows);
}

// The source tree changes over time, so no counts are fixed here; the two engines only have to
// agree.
TEST(RipgrepOracle, ThisCheckout) { compare_with_rg(testkit::source_dir(), kRows); }

}  // namespace
}  // namespace tessarin::live_index::search
