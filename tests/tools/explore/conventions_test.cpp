// conventions through its route over real repositories: the whole report of
// a small project, the sentence rules and their thresholds, the index-state
// answers and the token record; and its counts on this checkout against rg.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "tools/explore/conventions.h"
#include "tools/golden.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Checks the conventions report at three levels: a whole small project against a golden text,
// single sentences at the edges of their thresholds, and the error-handling counts of this
// checkout against ripgrep. Most tests build a temporary repository from a map of paths to
// contents and ask through the tool's route; some also render the same index directly and require
// equal text. The version test publishes a changed index between two questions, while the state
// test replaces or flags the index before asking. This helper supplies files with an exact number
// of symbols.
std::string functions(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("fn f{}() {{}}\n", i);
  return out;
}

// 12000 bytes, one function: the largest file by size is not the one with
// the most symbols.
const std::string kBlob = "pub fn blob() {}\n// " + std::string(12000 - 21, 'x') + "\n";
// Admission samples the head of a file; the bytes after it need not be UTF-8.
const std::string kNotUtf8 = "// " + std::string(9000, 'x') + "\n// \xff\xfe anyhow thiserror Result<T> .unwrap() .expect(\n";

// The error-handling census can be counted by hand. The text anyhow is in app.rs, errors.rs and
// b.rs (a comment), and thiserror is in errors.rs and c.rs (a string), giving 3 and 2. There are
// three .unwrap() calls, all in app.rs, and three .expect( texts, two in errors.rs and one in the
// string of c.rs. Changing any of these files can change the golden text.
std::map<std::string, std::string> habits_repo() {
  return {
      {"src/app.rs",
       "use anyhow::Context;\nuse alpha::io;\nuse alpha::fs::File;\nuse omega;\nuse ::rooted;\nuse z::single;\n\n"
       "pub struct Config;\npub enum mode {\n    A,\n}\npub trait Émoji {}\npub trait élan {}\n\n"
       "impl Config {\n    fn test_parse(&self) {}\n}\n\n"
       "pub fn main() {}\npub fn parse_args() -> Result<(), String> {\n    let v = x.unwrap().unwrap();\n"
       "    v.unwrap();\n    Ok(())\n}\nfn parseArgs() {}\nfn Parse_args() {}\n\n"
       "#[cfg(test)]\nmod tests {\n    fn test_one() {}\n}\n\nmod test {}\n"},
      {"src/errors.rs", "use thiserror::Error;\nuse anyhow::bail;\n\npub fn load() -> Result {\n    y.expect(\"a\").expect(\"b\")\n}\n"},
      {"src/b.rs", "// anyhow, only in a comment\npub fn b() -> Result<u8, ()> {\n    Ok(1)\n}\n"},
      {"src/c.rs", "pub fn c() {\n    let s = \"thiserror .expect(\";\n}\n"},
      // Not UTF-8: counts as a file, but not in the error-handling census.
      {"src/bad.rs", kNotUtf8},
      {"tests/it.rs", "fn test_it() {}\n"},
      {"tools/gen.py", "def _():\n    pass\n\n\ndef snake_case_py():\n    pass\n"},
      {"src/blob.rs", kBlob},
      {"src/many.rs", functions(150)},
  };
}

TEST(Conventions, WholeReport) {
  RepoServer s(habits_repo());
  // Confirms that the file was admitted and is really not UTF-8. Without this, the golden text
  // could match merely because the file never reached the index.
  const live_index::IndexedFile* bad = live_index::load_live_index(*s.server().shared_index)->file("src/bad.rs");
  ASSERT_NE(bad, nullptr);
  ASSERT_FALSE(text::is_valid_utf8(bad->content));
  const std::string answer = s.text("conventions", "");
  testkit::expect_golden("conventions/habits.txt", answer);
  // The direct rendering must equal the route's answer, so the route adds nothing of its own to
  // the text.
  EXPECT_EQ(render_conventions(*live_index::load_live_index(*s.server().shared_index), false), answer);
  // Arguments go unread.
  for (const char* a : {"{}", R"({"focus":5})", "[1,2]", "7"}) EXPECT_EQ(s.text("conventions", a), answer) << a;
  // Five answers were given, the first and the four in the loop. Each records its length divided
  // by four, so the division comes before the multiplication to keep the rounding the same.
  EXPECT_EQ(s.recorded_tokens("conventions"), 5 * (answer.size() / 4));
}

// A kept report answers only its own version: another server's index or a
// newly published version is counted afresh.
TEST(Conventions, KeptReportFollowsTheServedVersion) {
  // The servers hold different projects and are asked in the order a, b, a. A report kept for one
  // and handed to the other would fail one of these comparisons.
  RepoServer a(habits_repo());
  RepoServer b(std::map<std::string, std::string>{{"src/x.rs", "use anyhow::Result;\n"}});
  const std::string first = a.text("conventions", "");
  EXPECT_EQ(b.text("conventions", ""), render_conventions(*live_index::load_live_index(*b.server().shared_index), false));
  EXPECT_EQ(a.text("conventions", ""), first);
  auto& shared = *a.server().shared_index;
  // The change is made on a copy, which then replaces the served version as a whole.
  live_index::LiveIndex next = live_index::clone_live_index(*live_index::load_live_index(shared));
  live_index::IndexedFile more;
  more.relative_path = "src/more.rs";
  more.content = "fn f() { x.unwrap(); }\n";
  // This file does not come through the loader, so its size and lowered names must be filled in
  // here before it is moved into the index. The variable must not be read after the move.
  more.size = more.content.size();
  live_index::fill_lowered_names(more);
  live_index::add_file_derived_entries(next, "src/more.rs", std::move(more));
  {
    // Publishing happens under the writer lock, and the inner block releases it before the route
    // is asked again.
    std::lock_guard lock(shared.writer_lock);
    live_index::publish_index(shared, std::move(next));
  }
  const std::string after = a.text("conventions", "");
  // The new file adds to the file count and brings one more .unwrap(), so an unchanged answer
  // would mean the old report was served.
  EXPECT_NE(after, first);
  EXPECT_EQ(after, render_conventions(*live_index::load_live_index(shared), false));
}

// One line of the report.
std::string line_of(const std::string& answer, const std::string& head) {
  // Searching with the line break in front matches only at the start of a line, so the very first
  // line of the answer can't be found. On the last line the second search gives npos; the length
  // computed from it is still huge, and substr stops at the end of the text.
  const std::size_t at = answer.find("\n" + head);
  if (at == std::string::npos) return "";
  return answer.substr(at + 1, answer.find('\n', at + 1) - at - 1);
}

// Three files are the least that make a crate count: 3 and 2 is anyhow-based, 3 and 3 is mixed,
// and 2 and 2 falls through to the Result sentence, for which one file is enough. With no Result
// file either, the minimal sentence remains.
TEST(Conventions, ErrorHandlingSentences) {
  // Comments suffice because the census reads text, not imports. The Result sample has no angle
  // bracket, so it is counted by its arrow form.
  const std::string anyhow = "// anyhow\n", thiserror = "// thiserror\n", result = "fn r() -> Result {}\n";
  struct Row {
    int anyhow_files, thiserror_files, result_files;
    std::string want;
  } rows[] = {
      {3, 2, 0, "anyhow-based: 3 files use anyhow, Result<> in 0 files, 0 unwrap()s, 0 expect()s"},
      {3, 3, 1, "Mixed: anyhow (3 files) + thiserror (3 files), Result<> in 1 files, 0 unwrap()s, 0 expect()s"},
      {2, 3, 0, "thiserror-based: 3 files use thiserror, Result<> in 0 files, 0 unwrap()s, 0 expect()s"},
      {2, 2, 1, "Result-based: 1 files return Result, 0 unwrap()s, 0 expect()s"},
      {2, 2, 0, "Minimal error handling detected. 0 unwrap()s, 0 expect()s"},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < row.anyhow_files; ++i) files[fmt::format("a{}.rs", i)] = anyhow;
    for (int i = 0; i < row.thiserror_files; ++i) files[fmt::format("t{}.rs", i)] = thiserror;
    for (int i = 0; i < row.result_files; ++i) files[fmt::format("r{}.rs", i)] = result;
    RepoServer s(files);
    EXPECT_EQ(line_of(s.text("conventions", ""), "Error handling: "), "Error handling: " + row.want) << row.want;
  }
}

TEST(Conventions, ComplexityThresholdsAndBareFiles) {
  // The upper limits belong to the lower level: 100 is still Low and 200 still Medium.
  const std::pair<int, std::string> rows[] = {
      {100, "Low: largest file has 100 symbols"},
      {101, "Medium: largest file has 101 symbols"},
      {200, "Medium: largest file has 200 symbols"},
      {201, "High: largest file has 201 symbols"},
  };
  for (const auto& [n, want] : rows) {
    // The second file separates the largest count from the sum. With 100 functions in the first
    // file the sum is 101, which would already read as Medium.
    RepoServer s({{"src/a.rs", functions(n)}, {"src/b.rs", functions(1)}});
    EXPECT_EQ(line_of(s.text("conventions", ""), "Complexity: "), "Complexity: " + want) << n;
  }
  // Files without symbols or references: seven lines, no imports section.
  RepoServer bare(std::map<std::string, std::string>{{"a.rs", "// one\n"}, {"b/c.rs", "// two\n"}});
  const std::string answer = bare.text("conventions", "");
  // Compares only the part before the worktree section. If that heading were missing, the search
  // would give npos, the whole answer would be compared, and the test would fail.
  EXPECT_EQ(answer.substr(0, answer.find("\n\n── Worktree awareness ──\n")),
            "── Project Conventions ──\n\n"
            "Error handling: Minimal error handling detected. 0 unwrap()s, 0 expect()s\n"
            "Naming: Functions: 0% snake_case (0/0). Types: 0% CamelCase (0/0).\n"
            "Tests: 0 test files, 0 inline test modules, 0 test functions\n"
            "File organization: 2 files (2 code), avg 0 symbols/file, avg 0KB/file, largest 0KB (0 symbols)\n"
            "Complexity: Low: largest file has 0 symbols");
}

TEST(Conventions, StatesAreNotRecorded) {
  RepoServer s(habits_repo());
  // The index still holds the full project, so the loading message shows that the state is checked
  // before any counting.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.text("conventions", ""), "Index is loading... try again shortly.");
  RepoServer empty({});
  empty.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  EXPECT_EQ(empty.text("conventions", ""), "Index not loaded. Call index_folder to index a directory.");
  // The counts are unsigned, so a sum of zero covers both servers at once.
  EXPECT_EQ(s.recorded_tokens("conventions") + empty.recorded_tokens("conventions"), 0u);
}

// The number must follow the given text directly; reading stops at the first character that is not
// a digit, so "anyhow (12 files)" gives 12. A missing text fails the test but still returns 0,
// because a fatal assertion can't be used in a function that returns a value.
std::uint64_t number_after(const std::string& line, const std::string& before) {
  const std::size_t at = line.find(before);
  EXPECT_NE(at, std::string::npos) << before << " in " << line;
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + before.size()));
}

// rg over the files the index holds as UTF-8 text: files holding a text, or
// every occurrence of it.
std::uint64_t rg_count(const std::vector<std::string>& paths, std::vector<std::string> patterns, bool occurrences) {
  testkit::ProcessOptions o;
  // With -l each matching file gives one output line, and with -o each occurrence does, even
  // several on one source line, so counting line breaks works for both. -F takes ".expect("
  // literally, -a searches files that look binary, and --no-config shuts out personal settings.
  o.args = {"--no-config", "-a", "-F", occurrences ? "-o" : "-l"};
  // Each pattern goes behind -e, since "-> Result" would otherwise be read as an option.
  for (auto& p : patterns) o.args.insert(o.args.end(), {"-e", p});
  o.args.insert(o.args.end(), paths.begin(), paths.end());
  // The index's paths are relative to the project root, so the process must start there.
  o.cwd = testkit::source_dir();
  o.timeout_ms = 120000;
  const auto r = testkit::run_process(testkit::find_on_path("rg"), o);
  // Exit code 1 only means that nothing matched; higher codes are real errors.
  EXPECT_LE(r.exit_code, 1) << r.err;
  return static_cast<std::uint64_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

TEST(Conventions, ErrorCountsOnThisCheckoutMatchRipgrep) {
  if (testkit::find_on_path("rg").empty()) GTEST_SKIP() << "rg is not installed";
  auto loaded = live_index::load_project(testkit::source_dir());
  ASSERT_TRUE(loaded.ok());
  const auto index = live_index::load_live_index(**loaded);
  std::vector<std::string> paths;
  index->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& f) {
    // The selection has to equal the one the census uses, or the two sides would count different
    // files.
    if (f->path_tags.class_code == 0 && text::is_valid_utf8(f->content)) paths.push_back(path);
  });
  // Guards against an empty or tiny list, where matching counts would prove little and rg without
  // paths would choose its own input.
  ASSERT_GT(paths.size(), 100u);
  const std::string report = render_conventions(*index);
  EXPECT_EQ(report, render_conventions(*index, false));
  const std::string line = line_of(report, "Error handling: ");
  // This checkout names both crates in many files.
  ASSERT_TRUE(line.starts_with("Error handling: Mixed: ")) << line;
  // The labels with an opening bracket occur only in the Mixed sentence, which is why that form is
  // asserted first.
  EXPECT_EQ(number_after(line, "anyhow ("), rg_count(paths, {"anyhow"}, false)) << line;
  EXPECT_EQ(number_after(line, "thiserror ("), rg_count(paths, {"thiserror"}, false)) << line;
  // A file holding both patterns is still listed once, just as the report counts files here and
  // not matches.
  EXPECT_EQ(number_after(line, "Result<> in "), rg_count(paths, {"Result<", "-> Result"}, false)) << line;
  // The label "files, " first occurs after the Result count, because the two crate counts are
  // followed by a closing bracket. The number read is therefore that of the unwraps.
  EXPECT_EQ(number_after(line, "files, "), rg_count(paths, {".unwrap()"}, true)) << line;
  EXPECT_EQ(number_after(line, "unwrap()s, "), rg_count(paths, {".expect("}, true)) << line;
}

}  // namespace
}  // namespace tessarin::tools
