/*
 * Runs structural patterns over small indexes built in memory and compares the matches with
 * fixture files or with lists written in the tests. Sources are parsed by their extension, added
 * to an index and searched; the outcome is unwrapped by ok or error and flattened to text, with
 * captures after the code. The fixture cases serve twice: one index per case against its written
 * answers, then all in one index to compare the plain search with the prefiltered, parallel one.
 * The other tests fix capture shortening, limits, test-module handling, the order of errors and
 * input with odd bytes.
 */
#include "live_index/search/structural_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "live_index/build/file_indexing.h"
#include "support/support.h"

namespace tessarin::live_index::search {
namespace {

using parsing::LanguageId;

// The path must end in an extension the parser knows: it picks the language, and the check on it
// is not fatal although the value is read right after. The same path also supplies the tags that
// classify the file.
std::shared_ptr<const IndexedFile> parsed(const std::string& path, const std::string& content) {
  const auto dot = path.rfind('.');
  const auto language = parsing::language_from_extension(path.substr(dot + 1));
  EXPECT_TRUE(language.has_value()) << path;
  FileIndexResult r = index_file_content(path, content, *language, discovery::classify_path_tags(path));
  IndexedFile f = build_indexed_file(std::move(r), content);
  f.relative_path = path;
  return std::make_shared<const IndexedFile>(std::move(f));
}

// Adds the files one at a time through add_file_derived_entries, so the derived maps are filled
// without a project on disk.
LiveIndex make_index(const std::vector<std::pair<std::string, std::string>>& files) {
  LiveIndex idx = new_empty_live_index();
  for (const auto& [path, content] : files) add_file_derived_entries(idx, path, parsed(path, content));
  return idx;
}

// Both limits lie far above what the small inputs can yield, so a match absent from a result was
// not cut by a limit. The other options keep their defaults, which means that matches in test
// modules stay suppressed.
TextSearchOptions wide() {
  TextSearchOptions o;
  o.limit = 1000;
  o.max_per_file = 1000;
  return o;
}

// On an error this records a failure and returns an empty result, so the calling test goes on to
// its own comparisons instead of throwing from std::get.
TextSearchResult ok(const TextSearchOutcome& r) {
  if (auto* e = std::get_if<TextSearchError>(&r)) {
    ADD_FAILURE() << e->text();
    return {};
  }
  return std::get<TextSearchResult>(r);
}

// Null when the search succeeded. The pointer leads into the outcome passed in, so with a
// temporary it may be used only within the same full expression, as several checks below do.
const TextSearchError* error(const TextSearchOutcome& r) { return std::get_if<TextSearchError>(&r); }

// "path:line: text" per match.
std::vector<std::string> listed(const TextSearchResult& r) {
  // Hits and matches keep the order of the result, so comparing two lists also compares their
  // order.
  std::vector<std::string> out;
  for (const auto& h : r.hits) {
    for (const auto& m : h.matches) out.push_back(fmt::format("{}:{}: {}", h.path, m.line, m.text));
  }
  return out;
}

// One fixture file: file gives the path that input is indexed under and thereby its language, and
// expected holds one "line: text" entry per match.
struct Case {
  std::string name;
  std::string pattern;
  std::string file;
  std::string input;
  std::vector<std::string> expected;
};

// Before the first "=== " line the text is a header with "pattern: " and "file: "; after it, each
// "=== " line names the section that follows. Lines in a section with another name are ignored.
Case read_case(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  Case c;
  c.name = p.stem().string();
  std::istringstream lines(text);
  std::string line;
  std::string section;
  while (std::getline(lines, line)) {
    // This test comes first in every section, so an input cannot itself contain a line that begins
    // with "=== ".
    if (line.starts_with("=== ")) {
      section = line.substr(4);
      continue;
    }
    if (section.empty()) {
      if (line.starts_with("pattern: ")) c.pattern = line.substr(9);
      if (line.starts_with("file: ")) c.file = line.substr(6);
    } else if (section == "input") {
      // getline strips the newline and this puts one back, so a non-empty input ends with a
      // newline even if the fixture file does not.
      c.input += line + "\n";
    } else if (section == "expected" && !line.empty()) {
      // Blank lines are dropped, which allows spacing at the end of the file but means that an
      // empty line cannot be an expected match.
      c.expected.push_back(line);
    }
  }
  return c;
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const auto& entry : std::filesystem::directory_iterator(testkit::fixtures_dir() / "structural")) {
    if (entry.path().extension() == ".case") out.push_back(read_case(entry.path()));
  }
  // Directory iteration has no fixed order; sorting by name keeps the order of cases, and of their
  // failures, the same on each run.
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

// One input, pattern and expected matches per language; the matches read
// "line: text" with the captures after "  // ".
TEST(StructuralSearch, LanguageFixtures) {
  const std::vector<Case> cases = all_cases();
  // Catches a fixture that went missing or was not picked up. Adding or removing a .case file
  // means changing this number.
  ASSERT_EQ(cases.size(), 19u);
  for (const Case& c : cases) {
    const LiveIndex idx = make_index({{c.file, c.input}});
    // The written answers must hold with the prefilter on and off, so a file wrongly ruled out by
    // it fails here under its case name.
    for (bool prefilter : {true, false}) {
      const TextSearchResult r = ok(run_structural_search(idx, c.pattern, wide(), {.leaf_prefilter = prefilter}));
      std::vector<std::string> got;
      for (const auto& h : r.hits) {
        for (const auto& m : h.matches) got.push_back(fmt::format("{}: {}", m.line, m.text));
      }
      EXPECT_EQ(got, c.expected) << c.name << " prefilter " << prefilter;
      EXPECT_EQ(r.label, fmt::format("structural '{}'", c.pattern));
    }
  }
}

// The fixture tree as one project: the leaf prefilter and the pool change
// nothing in the answers.
TEST(StructuralSearch, PrefilterAndPoolChangeNothing) {
  std::vector<std::pair<std::string, std::string>> files;
  // The case name becomes a directory, which keeps two cases with the same file name apart in the
  // shared index.
  for (const Case& c : all_cases()) files.emplace_back(c.name + "/" + c.file, c.input);
  const LiveIndex idx = make_index(files);
  // The patterns run from ones with a fixed name, such as "foo($A)", to "$A" and "$$$", which
  // offer no literal text to rule files out by. Some may fail to parse, and then the errors have
  // to agree.
  const std::vector<std::string> patterns = {"foo($A)", "print($A)", "$A", "$$$", "fn $NAME($$$) { $$$ }",
                                             "console.log($$$ARGS)", "color: $A;", "x", "{ $$$ }", "$A($$$)"};
  for (const std::string& p : patterns) {
    // With limit 3 the search is cut early, where parallel work could most easily return other
    // matches than the serial walk; with 1000 the limit of 7 per file does most of the cutting.
    for (std::uint64_t limit : {3ULL, 1000ULL}) {
      TextSearchOptions o = wide();
      o.limit = limit;
      o.max_per_file = 7;
      const auto base = run_structural_search(idx, p, o, {.leaf_prefilter = false, .parallel = false});
      const auto fast = run_structural_search(idx, p, o, {.leaf_prefilter = true, .parallel = true});
      // Both outcomes must hold the same alternative before either is read: the branch below looks
      // only at base and then reads fast in the same way.
      ASSERT_EQ(base.index(), fast.index()) << p;
      if (const auto* e = error(base)) {
        EXPECT_EQ(e->text(), error(fast)->text());
        continue;
      }
      const auto& a = std::get<TextSearchResult>(base);
      const auto& b = std::get<TextSearchResult>(fast);
      EXPECT_EQ(listed(a), listed(b)) << p;
      EXPECT_EQ(a.shown_matches, b.shown_matches) << p;
      EXPECT_EQ(a.suppressed_matches, b.suppressed_matches) << p;
    }
  }
}

// A capture of up to 40 bytes is shown whole. A longer one keeps at most 37 bytes and gets three
// dots, so 41 letters become 37 and "...", which is 40 again.
TEST(StructuralSearch, CaptureDisplay) {
  const std::string forty(40, 'a');
  const std::string fortyone(41, 'b');
  EXPECT_EQ(shorten_capture(forty), forty);
  EXPECT_EQ(shorten_capture(fortyone), std::string(37, 'b') + "...");
  // Bytes 36..37 are one two-byte character: the cut moves back before it.
  const std::string multi = std::string(36, 'c') + "\xC3\xA9" + std::string(10, 'd');
  EXPECT_EQ(shorten_capture(multi), std::string(36, 'c') + "...");
  // Here the two-byte character starts at byte 37, exactly at the cut, so all 37 bytes before it
  // stay.
  const std::string at_boundary = std::string(37, 'c') + "\xC3\xA9" + std::string(10, 'd');
  EXPECT_EQ(shorten_capture(at_boundary), std::string(37, 'c') + "...");
  // The four-byte character fills bytes 35 to 38; a cut at 37 would split it, so the text ends
  // after 35 bytes.
  const std::string four = std::string(35, 'e') + "\xF0\x9F\x98\x80" + "ffff";
  EXPECT_EQ(shorten_capture(four), std::string(35, 'e') + "...");

  // The third call spans two lines. Its match shows only the first line, "foo(x,", while the
  // capture is shown whole with the line break and indent folded into one space, "x, y".
  const LiveIndex idx = make_index({{"a.py", "foo(" + forty + ")\nfoo(" + fortyone + ")\nfoo(x,\n  y)\n"}});
  EXPECT_EQ(listed(ok(run_structural_search(idx, "foo($$$A)", wide()))),
            (std::vector<std::string>{"a.py:1: foo(" + forty + ")  // $A=" + forty,
                                      "a.py:2: foo(" + fortyone + ")  // $A=" + std::string(37, 'b') + "...",
                                      "a.py:3: foo(x,  // $A=x, y"}));
}

// limit bounds the whole answer and max_per_file each file, with files taken in path order. The
// inputs hold ten, two and one matches, so each setting shows which of the two bounds took effect.
TEST(StructuralSearch, LimitsAndQuota) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += fmt::format("foo({})\n", i);
  const LiveIndex idx = make_index({{"a.py", ten}, {"b.py", "foo(b)\nfoo(c)\n"}, {"c.py", "foo(d)\n"}});
  TextSearchOptions o = wide();
  o.limit = 3;
  o.max_per_file = 5;
  TextSearchResult r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(listed(r), (std::vector<std::string>{"a.py:1: foo(0)  // $A=0", "a.py:2: foo(1)  // $A=1",
                                                 "a.py:3: foo(2)  // $A=2"}));
  EXPECT_EQ(r.shown_matches, 3u);
  // Ten calls exist and three are shown, yet the rest are not reported as omitted.
  EXPECT_EQ(r.omitted_matches, 0u);
  // Now a.py gives up after two matches and b.py supplies the third, which fills the limit before
  // c.py has a turn.
  o.max_per_file = 2;
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(listed(r), (std::vector<std::string>{"a.py:1: foo(0)  // $A=0", "a.py:2: foo(1)  // $A=1",
                                                 "b.py:1: foo(b)  // $A=b"}));
  // Zero means no matches at all, not unlimited; the same holds for limit below.
  o.max_per_file = 0;
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.shown_matches, 0u);
  o.max_per_file = 5;
  o.limit = 0;
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_TRUE(r.hits.empty());
}

// Calls 2 and 3 sit in a #[cfg(test)] module between two ordinary ones, so the counts show both
// what is hidden and how far the walk went.
TEST(StructuralSearch, TestModulesAndContext) {
  const std::string rs =
      "fn main() {\n"
      "    foo(1);\n"
      "}\n"
      "#[cfg(test)]\n"
      "mod tests {\n"
      "    fn t() { foo(2); foo(3); }\n"
      "}\n"
      "fn after() { foo(4); }\n";
  const LiveIndex idx = make_index({{"src/lib.rs", rs}});
  TextSearchOptions o = wide();
  TextSearchResult r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(listed(r), (std::vector<std::string>{"src/lib.rs:2: foo(1)  // $A=1", "src/lib.rs:8: foo(4)  // $A=4"}));
  EXPECT_EQ(r.suppressed_matches, 2u);
  EXPECT_EQ(r.test_module_matches, 2u);
  ASSERT_TRUE(r.hits[0].matches[0].enclosing.has_value());
  EXPECT_EQ(r.hits[0].matches[0].enclosing->name, "main");
  // The walk stops at the quota: test matches past it are not counted.
  o.max_per_file = 1;
  // foo(1) fills the quota of one before the walk reaches the test module, hence no suppressed
  // matches.
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(r.suppressed_matches, 0u);
  // Suppressed matches use up no quota: the walk passes both test calls, counts them, and takes
  // foo(4) as its second match.
  o.max_per_file = 2;
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(r.suppressed_matches, 2u);
  // Once tests are included, foo(2) takes the second place in the quota and foo(4) drops out.
  o.include_tests = true;
  // Zero lines of context still fills the context list with the matching lines themselves, and a
  // gap entry stands between lines that do not adjoin.
  o.context = 0;
  r = ok(run_structural_search(idx, "foo($A)", o));
  EXPECT_EQ(listed(r), (std::vector<std::string>{"src/lib.rs:2: foo(1)  // $A=1", "src/lib.rs:6: foo(2)  // $A=2"}));
  ASSERT_TRUE(r.hits[0].context.has_value());
  ASSERT_EQ(r.hits[0].context->size(), 3u);  // line 2, a gap, line 6
  EXPECT_TRUE((*r.hits[0].context)[1].gap);
  EXPECT_EQ((*r.hits[0].context)[2].text, "    fn t() { foo(2); foo(3); }");
}

// Covers which outcome wins when candidate languages disagree: a match from one that accepts the
// pattern, otherwise a pattern error, otherwise the lack of a grammar. An index without a
// candidate file is an empty success.
TEST(StructuralSearch, Outcomes) {
  // No grammar: the first candidate language's message.
  const LiveIndex json = make_index({{"a.json", "{\"a\": 1}"}, {"b.toml", "a = 1\n"}});
  const auto no_grammar = run_structural_search(json, "{}", wide());
  ASSERT_NE(error(no_grammar), nullptr);
  EXPECT_EQ(error(no_grammar)->kind, TextSearchError::Kind::StructuralNoGrammar);
  // Both files lack a grammar; the message names Json, the language of the first path.
  EXPECT_EQ(error(no_grammar)->sample, "structural search not supported for Json");
  EXPECT_EQ(error(no_grammar)->pattern, "{}");
  TextSearchOptions toml = wide();
  // The filter holds the language as a plain byte, hence the cast. With it, the same index reports
  // Toml instead.
  toml.language = static_cast<std::uint8_t>(LanguageId::Toml);
  EXPECT_EQ(error(run_structural_search(json, "a = 1", toml))->sample, "structural search not supported for Toml");
  // A TOML filter in a project without TOML files: no candidate, no error.
  const LiveIndex rust = make_index({{"a.rs", "fn a() {}\n"}});
  const TextSearchResult none = ok(run_structural_search(rust, "a = 1", toml));
  EXPECT_TRUE(none.hits.empty());
  // A pattern no candidate language accepts.
  const auto invalid = run_structural_search(rust, "foo(); bar();", wide());
  ASSERT_NE(error(invalid), nullptr);
  EXPECT_EQ(error(invalid)->kind, TextSearchError::Kind::StructuralPatternError);
  EXPECT_EQ(error(invalid)->message,
            "invalid structural pattern: Multiple AST nodes are detected. Please check the pattern source `foo(); "
            "bar();`.");
  // The pattern error wins over an unsupported language met first.
  const LiveIndex mixed = make_index({{"a.json", "{}"}, {"b.rs", "fn b() {}\n"}});
  EXPECT_EQ(error(run_structural_search(mixed, "foo(); bar();", wide()))->kind,
            TextSearchError::Kind::StructuralPatternError);
  // One language accepting the pattern is enough; the others' errors go.
  const LiveIndex with_html = make_index({{"a.rs", "fn a() {}\n"}, {"b.html", "<p>foo(); bar();</p>\n"}});
  const TextSearchResult html = ok(run_structural_search(with_html, "foo(); bar();", wide()));
  EXPECT_EQ(listed(html), (std::vector<std::string>{"b.html:1: foo(); bar();"}));
  // Deep patterns are refused per language.
  const auto deep = run_structural_search(make_index({{"a.py", "x = 1\n"}}), std::string(300, '[') + std::string(300, ']'),
                                          wide());
  ASSERT_NE(error(deep), nullptr);
  EXPECT_EQ(error(deep)->message, "invalid structural pattern: pattern nests deeper than 256 levels");
  // Globs are checked first.
  TextSearchOptions bad = wide();
  bad.glob = "{a,b";
  EXPECT_EQ(error(run_structural_search(rust, "foo($A)", bad))->kind, TextSearchError::Kind::InvalidGlob);
}

// Content that is not UTF-8 is searched in its lossy decoding; files whose
// matches cannot be kept still count as searched.
TEST(StructuralSearch, HostileContent) {
  // The bytes FF and FE are not valid UTF-8, and the call on the next line must still be found and
  // shown. The second file buries its call under 3000 parentheses; the test needs the search to
  // complete, and does not say whether that match is returned.
  const LiveIndex idx = make_index({{"a.py", "s = '\xFF\xFE'\nfoo(bar)\n"},
                                    {"b.py", std::string(3000, '(') + "foo(x)" + std::string(3000, ')') + "\n"}});
  const TextSearchResult r = ok(run_structural_search(idx, "foo($A)", wide()));
  // Fatal, because the checks below index the first hit.
  ASSERT_FALSE(r.hits.empty());
  EXPECT_EQ(r.hits[0].path, "a.py");
  EXPECT_EQ(r.hits[0].matches[0].text, "foo(bar)  // $A=bar");
  // A name that occurs in neither file must give an empty success; ok would record a failure if
  // the odd content turned into an error.
  const TextSearchResult none = ok(run_structural_search(idx, "never_named($A)", wide()));
  EXPECT_TRUE(none.hits.empty());
}

}  // namespace
}  // namespace tessarin::live_index::search
