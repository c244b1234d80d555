/*
 * Runs whole source texts through the parser's entry points and checks the symbols, diagnostics
 * and errors that come back. Text goes in decoded through parse_source, as raw bytes through
 * parse_source_bytes, or with a path through parse_file_bytes, which may also change the language.
 * Offsets in the results must refer to the bytes the caller passed, even where decoding made the
 * text longer. Other tests cover the CPU budget that stops a parse, and the parser a thread keeps
 * between parses, whose earlier work must not show in later answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "extract_testkit.h"
#include "parsing/lossy_text.h"
#include "parsing/languages/languages.h"
#include "parsing/parse.h"
#include "parsing/parse_cpu.h"

namespace tessarin::parsing {
namespace {

using testkit::parse_ok;

// The config languages are left out because parse_source throws std::logic_error for them, as the
// test after the next one shows.
const LanguageId kTreeSitterLanguages[] = {
    LanguageId::Rust,  LanguageId::Python, LanguageId::JavaScript, LanguageId::TypeScript,
    LanguageId::Go,    LanguageId::Java,   LanguageId::C,          LanguageId::Cpp,
    LanguageId::CSharp, LanguageId::Ruby,  LanguageId::Php,        LanguageId::Swift,
    LanguageId::Kotlin, LanguageId::Dart,  LanguageId::Perl,       LanguageId::Elixir,
    LanguageId::Html,  LanguageId::Css,    LanguageId::Scss,
};

TEST(ParseSource, EmptyTextInEveryLanguage) {
  for (auto lang : kTreeSitterLanguages) {
    auto parsed = parse_ok("", lang);
    EXPECT_FALSE(parsed.has_syntax_errors) << language_name(lang);
    EXPECT_TRUE(parsed.symbols.empty()) << language_name(lang);
    EXPECT_TRUE(parsed.references.empty()) << language_name(lang);
    EXPECT_FALSE(parsed.diagnostic.has_value()) << language_name(lang);
  }
}

// ADD_FAILURE is reached only when nothing was thrown. An exception of an unrelated type is not
// caught here and fails the test through gtest.
TEST(ParseSource, ConfigLanguagesAreAProgrammingError) {
  for (auto lang : {LanguageId::Json, LanguageId::Toml, LanguageId::Yaml, LanguageId::Markdown, LanguageId::Env}) {
    try {
      (void)parse_source("x", lang);
      ADD_FAILURE() << "no failure for " << language_name(lang);
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "config types are handled before parse_source");
    }
  }
}

TEST(ParseSource, CleanTreeHasNoDiagnostic) {
  auto parsed = parse_ok("fn a() {}\n", LanguageId::Rust);
  EXPECT_FALSE(parsed.has_syntax_errors);
  EXPECT_FALSE(parsed.diagnostic.has_value());
  EXPECT_EQ(parsed.symbols.size(), 1u);
}

// Inputs on which tree-sitter's error recovery runs for tens of seconds.
std::string python_with_utf16_tail() {
  // The head is valid Python of a little over 10,000 bytes, so the parser has good definitions
  // behind it when it meets the tail.
  std::string head;
  for (int i = 0; head.size() < 10'000; ++i) {
    head += "def f" + std::to_string(i) + "(a, b=2):\n    return [a, b]\n\n";
  }
  // The same language saved as UTF-16LE and appended.
  std::string tail = "\xFF\xFE";
  // A zero byte after each ASCII character gives its UTF-16LE form: "s0" becomes 's', 0, '0', 0.
  // The loop stops after the first line that brings the tail to 130,000 bytes, so the whole text
  // is a bit over 140,000.
  for (int i = 0; tail.size() < 130'000; ++i) {
    for (char c : "s" + std::to_string(i) + " = \"abc\" + 'de' + f'{x}'\n") {
      tail += c;
      tail += '\0';
    }
  }
  return head + tail;
}

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ParseSource, ParsesPastTheBudgetAreStopped) {
  using namespace std::chrono_literals;
  // The message picks its unit from the budget: 2 s is written in seconds, 20 ms in milliseconds,
  // and the zero budget used further down as "0 s".
  EXPECT_EQ(parse_stopped_message(kParseBudget), "parse stopped: exceeded the 2 s parse budget");
  EXPECT_EQ(parse_stopped_message(20ms), "parse stopped: exceeded the 20 ms parse budget");
  const struct {
    const char* label;
    LanguageId language;
    std::string text;
  } hostile[] = {
      {"valid Python with a UTF-16 tail", LanguageId::Python, python_with_utf16_tail()},
      {"50,000 nested unclosed elements", LanguageId::Html, repeated("<div>", 50'000)},
      {"50,000 Perl brackets", LanguageId::Perl, "my $x = " + std::string(50'000, '[') + ";\n"},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.label);
    // The 20 ms budget keeps the test short, as these inputs would otherwise run up to the default
    // budget or beyond.
    auto r = parse_source_bytes(c.text, c.language, 20ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parse stopped: exceeded the 20 ms parse budget");
  }
  // A small budget does not stop an ordinary file.
  auto ok = parse_source("fn a() {}\nstruct B;\n", LanguageId::Rust, 20ms);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->symbols.size(), 2u);
}

// The budget counts from the thread clock reading a caller hands over: one
// that says the thread is far from its budget lets a parse that the budget
// stops run on to its end.
TEST(ParseSource, TheBudgetStartsFromTheReadingGiven) {
  using namespace std::chrono_literals;
  // The page is 18 bytes repeated 100,000 times, 1.8 MB. It is well-formed, so a parse that
  // reaches the end has no error nodes.
  const std::string long_page = repeated("<p>a <b>b</b></p>\n", 100'000);
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, grammar_for_language(LanguageId::Html)));
  // Returns true only for a parse that ran to the end without being stopped and without errors.
  // The tree belongs to the caller, so it is deleted here once the root has been looked at.
  auto whole = [&](std::chrono::nanoseconds budget, std::uint64_t cpu_now_ns) {
    bool stopped = false;
    // After a stopped parse tree-sitter resumes where it left off unless the parser is reset, so
    // without this call one run would continue the one before.
    ts_parser_reset(parser);
    TSTree* tree = parse_with_budget(parser, long_page, budget, stopped, nullptr, cpu_now_ns);
    const bool done = tree != nullptr && !stopped && !ts_node_has_error(ts_tree_root_node(tree));
    if (tree != nullptr) ts_tree_delete(tree);
    return done;
  };
  EXPECT_FALSE(whole(5ms, 0));
  EXPECT_FALSE(whole(5ms, thread_cpu_ns()));
  // The reading lies one hour, 3600 * 10^9 ns, ahead of the thread's clock, so the 5 ms budget is
  // not used up before the page ends.
  EXPECT_TRUE(whole(5ms, thread_cpu_ns() + std::uint64_t{3600} * 1'000'000'000u));
  // With 30 times the usual 2 s the same page is parsed whole, which shows that the two stopped
  // runs above failed on the budget and not on the text.
  EXPECT_TRUE(whole(kParseBudget * 30, 0));
  ts_parser_delete(parser);
}

// Line and column count from 1, the span counts bytes from 0 and excludes its end. A token missing
// at byte 18 of the first line therefore has column 19 and span {18, 18}.
struct DiagCase {
  const char* label;
  std::string source;
  std::string message;
  std::uint32_t line, column;
  ByteRange span;
};

TEST(ParseSource, DiagnosticOfTheChosenErrorNode) {
  const DiagCase cases[] = {
      {"missing token has an empty span", "fn f() { let x = 1 }", "syntax missing ; near ` }`", 1, 19, {18, 18}},
      {"missing at the end of the text: empty snippet", "struct S { a: i32", "syntax missing } near ``", 1, 18,
       {17, 17}},
      {"a deeper error wins over an earlier one", "fn a() { @ }\nfn b() { let x = (1 + ; }\n",
       "syntax error near `= (1 +`", 2, 16, {28, 34}},
      {"error on the last line", "fn f() {}\n@", "syntax error near `@`", 2, 1, {10, 11}},
      {"snippet cut at 40 bytes on a character boundary",
       "@@@@@ \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\" tail",
       "syntax error near `@@@@@ \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9`",
       1, 1, {0, 53}},
      {"line breaks in the snippet are written as \\n", "@@@@\n@@@@ x", "syntax error near `@@@@\\n@@@@ x`", 1, 1,
       {0, 11}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ok(c.source, LanguageId::Rust);
    ASSERT_TRUE(parsed.has_syntax_errors) << c.label;
    ASSERT_TRUE(parsed.diagnostic.has_value()) << c.label;
    const auto& d = *parsed.diagnostic;
    EXPECT_EQ(d.source, "tree-sitter") << c.label;
    EXPECT_EQ(d.message, c.message) << c.label;
    EXPECT_EQ(d.line, c.line) << c.label;
    EXPECT_EQ(d.column, c.column) << c.label;
    EXPECT_EQ(d.span, c.span) << c.label;
    EXPECT_FALSE(d.fallback_used) << c.label;
  }
}

TEST(ParseSource, SymbolsSurviveSyntaxErrors) {
  auto parsed = parse_ok("fn good() {}\nfn bad( {\nstruct Later;\n", LanguageId::Rust);
  EXPECT_TRUE(parsed.has_syntax_errors);
  // This has to be an ASSERT, since the next line reads symbols[0]. Only the function before the
  // error is pinned; what recovery makes of the later lines is left open.
  ASSERT_FALSE(parsed.symbols.empty());
  EXPECT_EQ(parsed.symbols[0].name, "good");
}

TEST(LossyText, MatchesTheSharedDecoderAndMapsBoundaries) {
  std::mt19937 rng(7);
  // The pieces mix whole characters of one to four bytes with broken sequences. Joined at random
  // they can also complete each other: "\xC3" followed by "\x80" is a valid two-byte character.
  const std::string alphabet[] = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
                                  "\xE2\x82", "\xF0\x9F", "\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  for (int round = 0; round < 300; ++round) {
    std::string raw;
    int pieces = static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) raw += alphabet[rng() % std::size(alphabet)];
    LossyText lossy(raw);
    ASSERT_EQ(lossy.decoded(), text::decode_utf8_lossy(raw)) << round;
    EXPECT_EQ(lossy.to_raw(0), 0u);
    // The end of the decoded text maps to the end of the raw text, however much longer the decoded
    // one is.
    EXPECT_EQ(lossy.to_raw(static_cast<std::uint32_t>(lossy.decoded().size())), raw.size());
    // Every decoded character boundary maps to a raw position, in order, and
    // copied characters keep their bytes.
    std::uint32_t prev = 0;
    for (std::uint32_t pos = 0; pos <= lossy.decoded().size(); ++pos) {
      // Skips UTF-8 continuation bytes, which have 10 as their top bits: 0xA9 & 0xC0 is 0x80 and
      // is skipped, 0xC3 & 0xC0 is 0xC0 and is kept. The loop includes the end position, so the
      // size check must come before the index.
      if (pos < lossy.decoded().size() && (static_cast<unsigned char>(lossy.decoded()[pos]) & 0xC0) == 0x80) continue;
      std::uint32_t r = lossy.to_raw(pos);
      EXPECT_GE(r, prev);
      prev = r;
    }
  }
}

TEST(ParseSourceBytes, OffsetsReferToTheRawBytes) {
  // Invalid bytes before a function: the decoded text is longer, since each
  // bad byte becomes a 3-byte U+FFFD.
  const std::string raw = "// \xFF\xFE bad \xC3\n/// doc \xFF\nfn after() { let s = \"\xFF\"; }\n";
  // Four bad bytes come before the function, and each grows by two when decoded. It starts at byte
  // 22 of the raw text but at byte 30 of the decoded text, so an offset that was not mapped back
  // would cut the wrong piece.
  auto r = parse_source_bytes(raw, LanguageId::Rust);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->symbols.size(), 1u);
  const auto& s = r->symbols[0];
  EXPECT_EQ(s.name, "after");
  EXPECT_EQ(raw.substr(s.byte_start, s.byte_end - s.byte_start), "fn after() { let s = \"\xFF\"; }");
  EXPECT_EQ(s.item_range, (ByteRange{s.byte_start, s.byte_end}));
  ASSERT_TRUE(s.doc_range.has_value());
  // The doc range includes the line break that ends the comment.
  EXPECT_EQ(raw.substr(s.doc_range->first, s.doc_range->second - s.doc_range->first), "/// doc \xFF\n");
  // Symbol lines count from 0, unlike diagnostic lines, so the third line is 2.
  EXPECT_EQ(s.line_start, 2u);
}

TEST(ParseSourceBytes, DiagnosticSpanAndColumnInRawBytes) {
  const std::string raw = "fn f() {}\n\"\xFF\xFF\" @\n";
  auto r = parse_source_bytes(raw, LanguageId::Rust);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->diagnostic.has_value());
  const auto& d = *r->diagnostic;
  ASSERT_TRUE(d.span.has_value());
  EXPECT_EQ(d.line, 2u);
  // Column and span count raw bytes.
  EXPECT_EQ(raw.substr(d.span->first, d.span->second - d.span->first).find('@') != std::string::npos, true);
  // The second line starts at byte 10, and columns count from 1. For a span that began at the @,
  // raw byte 15, this gives column 6; counted in decoded bytes it would be 10.
  EXPECT_EQ(*d.column, d.span->first - 10 + 1);
}

TEST(ParseSourceBytes, ValidTextIsParsedAsIs) {
  const std::string src = "fn \xC3\xA9t\xC3\xA9() {}\n";
  auto a = parse_source_bytes(src, LanguageId::Rust);
  auto b = parse_source(src, LanguageId::Rust);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->symbols, b->symbols);
  EXPECT_EQ(a->symbols[0].name, "\xC3\xA9t\xC3\xA9");
}

// A parse on a thread's kept parser and cursors, after files of other
// languages and a stopped parse, gives what a fresh thread gives.
TEST(ParseSourceBytes, ThreadReuseMatchesAFreshThread) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  std::vector<fs::path> corpus;
  std::size_t nth = 0;
  for (const char* dir : {"src", "tests/fixtures"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(TESSARIN_SOURCE_DIR) / dir)) {
      // A name without an extension must be dropped first, because substr(1), which removes the
      // dot, throws on an empty string.
      if (!e.is_regular_file() || e.path().extension().empty()) continue;
      auto lang = language_from_extension(e.path().extension().string().substr(1));
      if (!lang || is_config_language(*lang)) continue;
      // A slice of the C++ sources, every file of the other languages.
      if ((*lang == LanguageId::Cpp || *lang == LanguageId::C) && nth++ % 6 != 0) continue;
      corpus.push_back(e.path());
    }
  }
  // Directory iteration has no set order. Sorting fixes the order of the parses, and with it which
  // files get a stopped parse before them.
  std::sort(corpus.begin(), corpus.end());
  // Keeps the test from passing on an empty or nearly empty corpus.
  ASSERT_GT(corpus.size(), 60u);
  auto parse = [](const std::string& text, LanguageId lang) {
    auto r = parse_source_bytes(text, lang);
    if (!r.ok()) return std::pair{ParsedFile{}, r.error().message()};
    return std::pair{std::move(*r), std::string()};
  };
  std::size_t languages_seen = 0;
  std::optional<LanguageId> last;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(corpus[i].string());
    std::ifstream in(corpus[i], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    const LanguageId lang = *language_from_extension(corpus[i].extension().string().substr(1));
    // Goes up at each change of language from one file to the next, the first file included: Rust,
    // Rust, Css, Rust gives 3.
    if (last != lang) ++languages_seen;
    last = lang;
    // Other text with no budget: stopped part way, which leaves the parser
    // ready to resume it.
    if (i % 5 == 0 && text.size() > 2000) {
      // The text is reversed so that it differs from the file parsed next. If the next parse
      // resumed this one, its answer would not match the fresh thread's.
      auto stopped = parse_source_bytes(std::string(text.rbegin(), text.rend()), lang, 0ns);
      ASSERT_FALSE(stopped.ok());
      ASSERT_EQ(stopped.error().message(), "parse stopped: exceeded the 0 s parse budget");
    }
    auto reused = parse(text, lang);
    std::pair<ParsedFile, std::string> fresh;
    // The new thread has no parser from earlier files. It is joined before fresh is read, so the
    // two threads never touch it at the same time.
    std::thread([&] { fresh = parse(text, lang); }).join();
    ASSERT_EQ(reused.second, fresh.second);
    testkit::expect_same_extraction(reused.first, fresh.first);
  }
  EXPECT_GT(languages_seen, 10u);
}

}  // namespace
}  // namespace tessarin::parsing

namespace tessarin::parsing {
namespace {

TEST(ParseFileBytes, HeaderDialectTable) {
  struct Case {
    std::string_view path, text;
    LanguageId want;
  };
  const Case cases[] = {
      // The C grammar reads this one without errors, as an old-style function.
      {"a.h", "namespace geo { class Circle { public: double r; }; }\n", LanguageId::Cpp},
      {"a.h", "template <typename T> T twice(T v) { return v + v; }\n", LanguageId::Cpp},
      {"a.h", "struct R { std::string name; int size() const { return 0; } };\n", LanguageId::Cpp},
      {"a.h", "class Counter { int n = 0; public: void bump() { ++n; } };\n", LanguageId::Cpp},
      // Clean C stays C, C++ words in comments and all.
      {"a.h", "/* the class of a point, see geo::x */\nstruct point { int x; };\nint add(int a, int b);\n",
       LanguageId::C},
      {"a.h", "#ifdef __cplusplus\nextern \"C\" {\n#endif\nint f(void);\n#ifdef __cplusplus\n}\n#endif\n",
       LanguageId::C},
      // C with errors that C++ reads no better stays C.
      {"a.h", "int f( {\n", LanguageId::C},
      // No C++-only word, but only C++ reads it cleanly.
      {"a.h", "struct S { int n; int get() const { return n; } };\n", LanguageId::Cpp},
      // C++ words and errors both ways: the fewer errors win.
      {"a.h", "class A { public: int f() { return 1; } };\nint g( {\n", LanguageId::Cpp},
      {"a.h", "int a( {\nint b( {\nint c( {\nint d( {\nstruct P { int x; };\nnamespace n { int\n",
       LanguageId::C},
      // Bytes that are not UTF-8 in either dialect.
      {"a.h", "// \xff\nclass B { int m; };\nint h(void);\n", LanguageId::Cpp},
      {"a.h", "/* \xfe */\nint k(int a);\n", LanguageId::C},
      // Only ".h" files are looked at.
      {"a.c", "class X { };\n", LanguageId::C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The language goes in as C and is overwritten with the dialect that was kept, so it needs a
    // new value for each case.
    LanguageId language = LanguageId::C;
    auto parsed = parse_file_bytes(c.path, c.text, language);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(language, c.want);
    // The case with "int g(" has errors in both dialects and is C++ only by having fewer, so it is
    // exempt from the clean parse expected of the other C++ headers.
    if (c.want == LanguageId::Cpp && c.text.find("int g(") == std::string_view::npos) {
      EXPECT_FALSE(parsed->has_syntax_errors);
    }
    // What the header answers is the plain parse of the dialect it kept.
    auto plain = parse_source_bytes(c.text, language);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(parsed->symbols, plain->symbols);
    EXPECT_EQ(parsed->references, plain->references);
    EXPECT_EQ(parsed->import_aliases, plain->import_aliases);
    EXPECT_EQ(parsed->diagnostic, plain->diagnostic);
    EXPECT_EQ(parsed->has_syntax_errors, plain->has_syntax_errors);
  }
  LanguageId rust = LanguageId::Rust;
  // The .h extension alone does not start the choice of dialect: a caller that passes Rust gets
  // Rust back.
  ASSERT_TRUE(parse_file_bytes("x.h", "fn main() {}\n", rust).ok());
  EXPECT_EQ(rust, LanguageId::Rust);
}

}  // namespace
}  // namespace tessarin::parsing
