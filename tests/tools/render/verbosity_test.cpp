// Symbol bodies at the four verbosities, the name-based summary and the
// budget step-down; declaration names of the line fallback.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/render/declaration_names.h"
#include "tools/render/verbosity.h"

namespace tessarin::tools::render {
namespace {

// Checks how a symbol's source text is shortened, using tables of input and expected output and no
// repository or index. The first tests cover the pieces, signature and doc line, and the next
// covers the renderings in which those pieces appear. The budget test then shows which rendering
// is chosen when a body is too long, and the last test covers finding declared names in single
// lines of text. The functions are called with plain strings, so the rows can be read and extended
// independently of each other.
TEST(SymbolBody, SignatureExtraction) {
  struct Row {
    std::string text, sig;
  };
  // Leading doc and attribute lines are skipped, and the following lines are joined with a space
  // up to the opening brace, the semicolon or a line ending in "where". At most ten lines are
  // joined, so k is missing from the a to k row. A blank line still adds its space, which gives
  // "fn h(  )". One closing "{" is removed, not two, and text made of comments alone gives its
  // first line.
  for (const Row& r : std::vector<Row>{
           {"pub fn get_user(&self,\n    id: u32) -> User {\n  x\n}", "pub fn get_user(&self, id: u32) -> User"},
           {"struct Point;", "struct Point"},
           {"fn f<T>(x: T) -> T where\n  T: Copy {", "fn f<T>(x: T) -> T where"},
           {"/// docs\n#[inline]\n\nfn g() {}", "fn g() {}"},
           {"// only\n// comments", "// only"},
           {"", ""},
           {"a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nj\r\nk\r\n", "a b c d e f g h i j"},
           {"fn h(\n\n) {", "fn h(  )"},
           {"class A {  {", "class A {"},
           {"\xFF\xFE", "\xFF\xFE"},
       }) {
    EXPECT_EQ(extract_signature(r.text), r.sig) << r.text;
  }
}

TEST(SymbolBody, FirstDocLine) {
  struct Row {
    std::string text;
    std::optional<std::string> doc;
  };
  for (const Row& r : std::vector<Row>{{"/// Loads it.\nfn load() {}", "Loads it."},
                                       {"/// <summary>\n/// Real.\n", "Real."},
                                       {"/**\n * Does x.\n */\nvoid f();", std::nullopt},
                                       {"/** Does x. */", "Does x."},
                                       {"def f():\n    \"\"\"Doc.\"\"\"", std::nullopt},
                                       {"\"\"\"Doc here.\"\"\"", "Doc here."},
                                       {"\"\"\"\"\"\"\nmore", std::nullopt},
                                       {"#[derive(Debug)]\n//! Module doc", "Module doc"},
                                       {"", std::nullopt}}) {
    EXPECT_EQ(first_doc_line(r.text), r.doc) << r.text;
  }
}

TEST(SymbolBody, VerbosityRenderings) {
  std::string fn = "/// Returns the user.\npub fn get_user_name(&self) -> String {\n  self.name.clone()\n}";
  EXPECT_EQ(render_at_verbosity(fn, "full"), fn);
  // Names of verbosities are case-sensitive, and one that isn't recognised gives the full body.
  EXPECT_EQ(render_at_verbosity(fn, "Compact"), fn);
  EXPECT_EQ(render_at_verbosity(fn, "signature"), "pub fn get_user_name(&self) -> String");
  // The compact form puts the doc line under the signature as an indented comment; without a doc
  // line it is the signature alone.
  EXPECT_EQ(render_at_verbosity(fn, "compact"), "pub fn get_user_name(&self) -> String\n  // Returns the user.");
  EXPECT_EQ(render_at_verbosity(fn, "summary"), "Returns the user.");
  struct Row {
    std::string text, summary;
  };
  // Without a usable doc line the summary comes from the name: get_user_name has the prefix get_,
  // so it becomes "Returns the" plus the capitalised words User and name. The docs "@param x",
  // "<b>x</b>" and "Short" are passed over in favour of the name. getUser has no underscore
  // prefix, so its signature is returned. Capitalising also works beyond ASCII, as the accented
  // row shows.
  for (const Row& r : std::vector<Row>{
           {"fn get_user_name() {", "Returns the User name"},
           {"fn is_empty(&self) -> bool {", "Checks whether Empty"},
           {"fn try_parse() {", "Attempts to Parse"},
           {"fn get_() {", "Returns the "},
           {"/// @param x\nfn set_\xC3\xA9t\xC3\xA9() {", "Sets the \xC3\x89t\xC3\xA9"},
           {"/// <b>x</b>\nfn load_all() {", "Loads All"},
           {"/// Short\nfn build_it() {", "Builds It"},
           {"pub fn new() -> Self {", "Constructor"},
           {"fn new(x: u8) {", "fn new(x: u8)"},
           {"struct new {", "Data type: new"},
           {"fn drop(&mut self) {", "Destructor / cleanup on drop"},
           {"fn fmt(&self, f: &mut Formatter) -> Result {", "Display/Debug formatting implementation"},
           {"fn getUser() {", "fn getUser()"},
           {"pub enum Color {", "Enumeration: Color"},
           {"trait Shape {", "Interface/trait: Shape"},
           {"impl Display for Foo {", "impl Display for Foo"},
           {"// only comments", "// only comments"},
           {"", ""},
       }) {
    EXPECT_EQ(render_at_verbosity(r.text, "summary"), r.summary) << r.text;
  }
  EXPECT_EQ(render_at_verbosity("", "compact"), "");
}

TEST(SymbolBody, BudgetStepDown) {
  std::string body281 = "fn f() {\n" + std::string(270, 'x') + "\n}";
  // The pieces already add up to 9 + 270 + 2 = 281 bytes, so this just pins the length the limits
  // below depend on.
  body281.resize(281, 'y');
  std::string body280 = body281.substr(0, 280);
  // The limit is budget times factor times four bytes: 100 * 0.7 * 4 = 280. A body of 281 bytes
  // steps down and one of 280 is kept unchanged.
  EXPECT_EQ(apply_verbosity(body281, "full", 100, 0.7).verbosity, "compact");
  auto kept = apply_verbosity(body280, "full", 100, 0.7);
  EXPECT_EQ(kept.verbosity, "full");
  EXPECT_EQ(kept.text, body280);
  // A missing budget, zero and the largest 64-bit value each mean that there is no limit.
  for (std::optional<std::uint64_t> b : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                         std::optional<std::uint64_t>{UINT64_MAX}}) {
    EXPECT_EQ(apply_verbosity(body281, "full", b, 0.7).verbosity, "full");
  }
  // Four times 2^62 is 2^64, which doesn't fit in 64 bits. If the product wrapped to zero, the
  // body would be stepped down.
  EXPECT_EQ(apply_verbosity(body281, "full", std::uint64_t{1} << 62, 1.0).verbosity, "full");
  // The step-down starts from "full" alone. A compact rendering that was asked for comes back as
  // compact even when it is over the limit.
  auto compact = apply_verbosity(body281, "compact", 1, 0.7);
  EXPECT_EQ(compact.verbosity, "compact");
  EXPECT_EQ(compact.text, "fn f()");
  // An unrecognised name is reported as "full" and isn't stepped down, however small the budget.
  EXPECT_EQ(apply_verbosity(body281, "Compact", 1, 0.7).verbosity, "full");
  // Nothing fits: the summary comes back whatever its length.
  auto tiny = apply_verbosity(body281, "full", 1, 0.4);
  EXPECT_EQ(tiny.verbosity, "summary");
  EXPECT_EQ(tiny.text, "fn f()");
  // Negative and NaN factors give a zero limit.
  EXPECT_EQ(apply_verbosity(body281, "full", 100, -1.0).verbosity, "summary");
  EXPECT_EQ(apply_verbosity(body281, "full", 100, std::nan("")).verbosity, "summary");
  std::string doc = "/// A doc line\n" + body281;
  // The compact text takes 22 bytes and the signature 6. A budget of 4 allows 16 bytes, so the
  // signature is chosen; a budget of 10 allows 40, so compact fits.
  EXPECT_EQ(apply_verbosity(doc, "full", 4, 1.0).verbosity, "signature");
  EXPECT_EQ(apply_verbosity(doc, "full", 10, 1.0).verbosity, "compact");
}

TEST(DeclarationNames, Table) {
  struct Row {
    std::string line;
    std::optional<std::string> name;
  };
  // Modifiers are removed from the front, then a declaring keyword and exactly one space must
  // follow, so "fn  run()" gives nothing while "pubfn x" gives x. After const a type word is
  // skipped if another name follows, so "const int MAX_SIZE" gives MAX_SIZE but "const string"
  // gives string. An unclosed "pub(" gives no name.
  for (const Row& r : std::vector<Row>{{"pub(super) async fn load(path: Path)", "load"},
                                       {"export default function App()", "App"},
                                       {"class Parser(Base):", "Parser"},
                                       {"def __init__(self):", "__init__"},
                                       {"impl Display for Foo", std::nullopt},
                                       {"let x = 1", std::nullopt},
                                       {"const int MAX_SIZE = 8;", "MAX_SIZE"},
                                       {"const MAX: u32 = 8;", "MAX"},
                                       {"const string", "string"},
                                       {"fn  run()", std::nullopt},
                                       {"pub", std::nullopt},
                                       {"pub(crate", std::nullopt},
                                       {"pub(crate fn x", std::nullopt},
                                       {"pubfn x", "x"},
                                       {"export const \xC3\xA9t\xC3\xA9 = 1", "\xC3\xA9t\xC3\xA9"},
                                       {"fn", std::nullopt},
                                       {"fn ", std::nullopt},
                                       {"async def go():", "go"},
                                       {"struct \xFF", std::nullopt}}) {
    EXPECT_EQ(extract_declared_name(r.line), r.name) << r.line;
  }
  // Comment lines are skipped even when they contain a declaration, and lines that declare nothing
  // are dropped. Each remaining line is returned with its name, in file order and without its
  // carriage return.
  auto lines = fallback_symbol_lines("# comment\nconst LIMIT = 10\r\n  // fn no()\n  body();\nuse x;\nfn ok() {\n");
  // Stops the test here on a wrong count, since the next lines index into the result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("LIMIT"), std::string("const LIMIT = 10")));
  EXPECT_EQ(lines[1], std::make_pair(std::string("ok"), std::string("fn ok() {")));
}

}  // namespace
}  // namespace tessarin::tools::render
