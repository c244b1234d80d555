/*
 * Compares the results of inserting before or after, deleting and replacing a symbol with
 * written-out texts. Symbols come from three places: byte offsets set by hand, a parse of the
 * case's own content, and the index of the fixture project. Hand-built and fixture cases mostly
 * run through apply, which passes no language, while expect_named_cases parses first and passes
 * it, so rules that depend on the language are tested there. Both ask detect_crlf_style for the
 * line ends before they edit. The remaining tests cover the helpers for indentation, doc comments,
 * line ends and names.
 */
#include "tools/edit/apply/text_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "live_index/build/load.h"
#include "live_index/version/file_lookup.h"
#include "parsing/parse.h"
#include "support/support.h"

namespace tessarin::tools::edit {
namespace {

using parsing::SymbolRecord;

// Builds the little that a text edit reads here: a half-open byte range and, if given, the range
// of the doc comment. Without a doc range the edit has to find comments above the symbol in the
// text itself.
SymbolRecord sym(std::uint32_t start, std::uint32_t end, std::optional<parsing::ByteRange> doc = {}) {
  SymbolRecord s;
  s.name = "s";
  s.byte_start = start;
  s.byte_end = end;
  s.doc_range = doc;
  return s;
}

// The symbol starting at the first occurrence of `text` and ending after it.
SymbolRecord sym_of(const std::string& content, const std::string& text) {
  // Offsets are 32 bits wide in a record, so the result of find is narrowed, and "not found" has
  // to be narrowed as well before the two are compared.
  const auto at = static_cast<std::uint32_t>(content.find(text));
  EXPECT_NE(at, static_cast<std::uint32_t>(std::string::npos)) << text;
  return sym(at, at + static_cast<std::uint32_t>(text.size()));
}

// One value for each edit under test; apply and expect_named_cases both translate it into a call.
enum class Op { After, Before, Delete, Replace };

// One edit on a hand-built symbol. A delete ignores the text, and the symbol's offsets refer to
// this content, so changing the content means changing them too.
struct OpCase {
  const char* what;
  std::string content;
  SymbolRecord symbol;
  Op op;
  std::string text;
  std::string want;
};

// A case whose symbol is the first of its name in the parse of its own
// content, edited with the file's own line ends.
struct NamedCase {
  const char* what;
  parsing::LanguageId language;
  std::string content;
  // Must be the name as the parser reports it; if several symbols share it, the first is edited.
  std::string name;
  Op op;
  std::string text;
  std::string want;
};

// Parses the content of each row, looks the symbol up and edits it with the language passed along.
// A content that does not parse or a name that is missing ends the whole table, since there would
// be nothing to edit.
void expect_named_cases(const std::vector<NamedCase>& rows) {
  for (const NamedCase& r : rows) {
    auto parsed = parsing::parse_source_bytes(r.content, r.language);
    ASSERT_TRUE(parsed.ok()) << r.what;
    const SymbolRecord* found = nullptr;
    for (const auto& s : parsed->symbols) {
      // Keeps the first match although the loop runs on. The Python row with two functions named
      // "f" relies on this: the one under "if" is deleted and the one under "else" stays.
      if (s.name == r.name && !found) found = &s;
    }
    ASSERT_NE(found, nullptr) << r.what;
    const bool crlf = detect_crlf_style(r.content);
    std::string got;
    switch (r.op) {
      case Op::After:
        // An insertion after a symbol takes only its byte range; the other three edits take the
        // whole record, because they may need its doc range.
        got = insert_after_symbol(r.content, found->byte_start, found->byte_end, r.text, crlf, r.language);
        break;
      case Op::Before: got = insert_before_symbol(r.content, *found, r.text, crlf, r.language); break;
      case Op::Delete: got = delete_symbol_text(r.content, *found, crlf, r.language); break;
      // A replacement returns a structure, and only its resulting text is compared here.
      case Op::Replace: got = replace_symbol_text(r.content, *found, r.text, crlf, r.language).content; break;
    }
    EXPECT_EQ(got, r.want) << r.what;
  }
}

// Runs one hand-built case without naming a language, so the edit falls back on its default for
// that argument.
std::string apply(const OpCase& c) {
  const bool crlf = detect_crlf_style(c.content);
  switch (c.op) {
    case Op::After:
      return insert_after_symbol(c.content, c.symbol.byte_start, c.symbol.byte_end, c.text, crlf);
    case Op::Before:
      return insert_before_symbol(c.content, c.symbol, c.text, crlf);
    case Op::Delete:
      return delete_symbol_text(c.content, c.symbol, crlf);
    case Op::Replace:
      return replace_symbol_text(c.content, c.symbol, c.text, crlf).content;
  }
  // Reached for no value of Op, but the function still needs a return after the switch.
  return {};
}

TEST(SymbolTextOps, InsertDeleteReplaceTable) {
  const std::string ab = "fn a() {}\nfn b() {}\n";
  const std::string attrs = "fn z() {}\n#[a]\n#[b]\nfn a() {}\nfn y() {}\n";
  // One blank line between a note and a function still ties them together; the next constant has
  // two, and there the note is left alone.
  const std::string note1 = "/// note\n\nfn a() {}\nfn b() {}\n";
  const std::string note2 = "/// note\n\n\nfn a() {}\nfn b() {}\n";
  // The three blank lines sit away from the deleted symbol. They show that a delete does not tidy
  // up the rest of the file.
  const std::string runs = "fn a() {}\nfn b() {}\n\n\n\nfn c() {}\n";
  // The symbol ends at the end of the content, so there is no line end to take along.
  const std::string no_final = "fn a() {}\nfn b() {}";
  const std::string shared = "int a; int b;\n";
  const std::string three = "int a; int b; int c;\n";
  const std::string crlf = "fn a() {}\r\nfn b() {}\r\n";
  const std::string crlf_blank = "fn a() {}\r\n\r\nfn b() {}\r\n";
  const std::string nested = "impl X {\n    fn a() {}\n}\n";
  // The doc comment covers bytes 0 to 5, byte 5 is the line end and the function covers 6 to 15.
  // The case below passes these numbers by hand.
  const std::string doc = "/// d\nfn a() {}\n";
  // Used without a doc range, so the edit has to recognise the comment on the symbol's own line
  // from the text.
  const std::string block_doc = "/** d */ fn a() {}\n";
  const std::string after_code = "    x(); int b;\n";
  const std::string brace = "class X { void a() {} }\n";
  const std::string exported = "export function make() {}\nlet z;\n";
  // Two blank lines stand on both sides of "b". Taking the symbol with one of these runs leaves
  // two blank lines between its neighbours, not four.
  const std::string pep8 = "def a():\n    pass\n\n\ndef b():\n    pass\n\n\ndef c():\n    pass\n";
  // The literal is split after the mark because "f" is a hex digit and would otherwise be read as
  // part of the last escape. The mark takes three bytes, so the first symbol starts at 3, and it
  // must stay at the very front of the file.
  const std::string bom = "\xEF\xBB\xBF" "fn a() {}\nfn b() {}\n";
  const std::string bom_note = "\xEF\xBB\xBF" "/// note\n\nfn a() {}\nfn b() {}\n";
  // With the mark in front, the doc comment covers 3 to 8 and the function 9 to 18.
  const std::string bom_doc = "\xEF\xBB\xBF" "/// d\nfn a() {}\n";
  const std::string statements = "const keep = 1; function foo() {}\n";
  // The comment is 12 bytes long and the function starts at 13, after the line end. Two slashes
  // are an ordinary comment in other languages, so here it is the doc range that marks it as
  // documentation.
  const std::string go_doc = "// Add adds.\nfunc Add() {}\n";
  // The doc range starts at 2, after the indentation, and ends at 9; the method runs from 12 to
  // 27. Replacing it with its own text has to give back the same content.
  const std::string ruby_doc = "  # Says.\n  def greet\n  end\n";
  // The attribute covers 2 to 11 and the function 14 to 26. Both are indented by two blanks that
  // belong to neither range.
  const std::string elixir_doc = "  @doc \"X.\"\n  def a, do: 1\n";
  // The replacement for this method is written with its later lines already indented by eight and
  // four blanks. Adding the base indentation again would push them to twelve and eight.
  const std::string method = "impl X {\n    fn a() {\n        x\n    }\n}\n";
  // An insertion adds its own separators, and line ends in the given text count on top. "fn c()
  // {}" without a line end is followed directly by the next line, while the CRLF case passes one
  // and so gets a blank line below. A lone carriage return also counts as a line end, so the CRLF
  // replacement ending in one comes out with an extra empty line.
  const std::vector<OpCase> cases = {
      {"after: one blank line, then the rest of the symbol's line", ab, sym_of(ab, "fn a() {}"), Op::After,
       "fn c() {}", "fn a() {}\n\nfn c() {}\nfn b() {}\n"},
      {"after: past a blank and a semicolon", "let x = 1 ;\nrest\n", sym(0, 9), Op::After, "new",
       "let x = 1 ;\n\nnew\nrest\n"},
      {"after: at the content's end", "fn a() {}", sym(0, 9), Op::After, "fn b() {}", "fn a() {}\n\nfn b() {}"},
      {"after in CRLF: the inserted text takes CRLF", crlf, sym(0, 9), Op::After, "fn c() {}\n",
       "fn a() {}\r\n\r\nfn c() {}\r\n\r\nfn b() {}\r\n"},
      {"before the first symbol at offset 0", "fn a() {}\n", sym(0, 9), Op::Before, "new", "new\n\nfn a() {}\n"},
      {"before a symbol with a blank line above", "x\n\nfn a() {}\n", sym(3, 12), Op::Before, "new",
       "x\n\nnew\nfn a() {}\n"},
      {"before a doc comment", doc, sym(6, 15, parsing::ByteRange{0, 5}), Op::Before, "new",
       "new\n/// d\nfn a() {}\n"},
      {"before, with the symbol's indentation on every non-empty line", nested, sym_of(nested, "fn a() {}"),
       Op::Before, "fn n() {}\n\nfn m() {}", "impl X {\n    fn n() {}\n\n    fn m() {}\n\n    fn a() {}\n}\n"},
      {"delete takes two attribute lines", attrs, sym_of(attrs, "fn a() {}"), Op::Delete, "",
       "fn z() {}\nfn y() {}\n"},
      {"delete takes doc comments above its attribute lines", "fn z() {}\n/// d\n#[a]\n/// e\n#[b]\nfn a() {}\n",
       sym_of("fn z() {}\n/// d\n#[a]\n/// e\n#[b]\nfn a() {}\n", "fn a() {}"), Op::Delete, "", "fn z() {}\n"},
      {"delete takes a note one blank line above", note1, sym_of(note1, "fn a() {}"), Op::Delete, "",
       "fn b() {}\n"},
      {"delete leaves a note two blank lines above", note2, sym_of(note2, "fn a() {}"), Op::Delete, "",
       "/// note\n\n\nfn b() {}\n"},
      {"delete leaves blank-line runs away from the cut", runs, sym(0, 9), Op::Delete, "",
       "fn b() {}\n\n\n\nfn c() {}\n"},
      {"delete between two-blank-line runs takes one of them", pep8, sym_of(pep8, "def b():\n    pass"), Op::Delete,
       "", "def a():\n    pass\n\n\ndef c():\n    pass\n"},
      {"before the first symbol after a byte order mark", bom, sym_of(bom, "fn a() {}"), Op::Before, "new",
       "\xEF\xBB\xBFnew\n\nfn a() {}\nfn b() {}\n"},
      {"delete the first symbol after a byte order mark", bom, sym_of(bom, "fn a() {}"), Op::Delete, "",
       "\xEF\xBB\xBF" "fn b() {}\n"},
      {"delete a note at the top after a byte order mark", bom_note, sym_of(bom_note, "fn a() {}"), Op::Delete, "",
       "\xEF\xBB\xBF" "fn b() {}\n"},
      {"replace the first symbol after a byte order mark", bom, sym_of(bom, "fn a() {}"), Op::Replace, "fn x() {}",
       "\xEF\xBB\xBF" "fn x() {}\nfn b() {}\n"},
      {"replace a doc'd first symbol after a byte order mark", bom_doc, sym(9, 18, parsing::ByteRange{3, 8}),
       Op::Replace, "/// e\nfn x() {}", "\xEF\xBB\xBF/// e\nfn x() {}\n"},
      {"delete takes one blank line after", "fn a() {}\n\nfn b() {}\n", sym(0, 9), Op::Delete, "",
       "fn b() {}\n"},
      {"delete the last symbol without a final line end", no_final, sym_of(no_final, "fn b() {}"), Op::Delete, "",
       "fn a() {}\n"},
      {"delete in CRLF takes a CRLF blank line", crlf_blank, sym(0, 9), Op::Delete, "", "fn b() {}\r\n"},
      {"delete the first of two on a line keeps the second", shared, sym_of(shared, "int a;"), Op::Delete, "",
       "int b;\n"},
      {"delete the second of two on a line keeps the first and the line end", shared, sym_of(shared, "int b;"),
       Op::Delete, "", "int a; \n"},
      {"delete the middle of three on a line", three, sym_of(three, "int b;"), Op::Delete, "", "int a; int c;\n"},
      {"delete a method on its class's line", brace, sym_of(brace, "void a() {}"), Op::Delete, "",
       "class X { }\n"},
      {"delete takes a modifier before the symbol along", exported, sym_of(exported, "function make() {}"),
       Op::Delete, "", "let z;\n"},
      {"replace re-indents to the symbol's line", "    fn a() {}\n", sym(4, 13), Op::Replace,
       "fn a() {\n    x\n}", "    fn a() {\n        x\n    }\n"},
      {"replace with a doc comment takes the old one's place", "/// old\nfn a() {}\n",
       sym(8, 17, parsing::ByteRange{0, 7}), Op::Replace, "/// new\nfn a() {}", "/// new\nfn a() {}\n"},
      {"replace without a doc comment keeps the old one", "/// old\nfn a() {}\n",
       sym(8, 17, parsing::ByteRange{0, 7}), Op::Replace, "fn b() {}", "/// old\nfn b() {}\n"},
      {"replace with a doc comment takes a note one blank line above", note1, sym_of(note1, "fn a() {}"),
       Op::Replace, "/// fresh\nfn a() {}", "/// fresh\nfn a() {}\nfn b() {}\n"},
      {"replace keeps a block doc comment on the symbol's line", block_doc, sym_of(block_doc, "fn a() {}"),
       Op::Replace, "fn b() {}", "/** d */ fn b() {}\n"},
      {"replace keeps code before the symbol on its line", after_code, sym_of(after_code, "int b;"), Op::Replace,
       "int c;", "    x(); int c;\n"},
      {"replace in CRLF", "fn a() {}\r\n", sym(0, 9), Op::Replace, "fn a() {\n}\r", "fn a() {\r\n}\r\n\r\n"},
      {"replace keeps a modifier before the symbol", exported, sym_of(exported, "function make() {}"), Op::Replace,
       "function make() { return 1; }", "export function make() { return 1; }\nlet z;\n"},
      {"replace keeps another statement on the symbol's line", statements, sym_of(statements, "function foo() {}"),
       Op::Replace, "function foo() { return keep; }", "const keep = 1; function foo() { return keep; }\n"},
      {"replace with a changed // doc comment takes its place", go_doc, sym(13, 26, parsing::ByteRange{0, 12}),
       Op::Replace, "// Add sums.\nfunc Add() {}", "// Add sums.\nfunc Add() {}\n"},
      {"replace with the same # doc comment", ruby_doc, sym(12, 27, parsing::ByteRange{2, 9}), Op::Replace,
       "# Says.\n  def greet\n  end", ruby_doc},
      {"replace with a changed @doc", elixir_doc, sym(14, 26, parsing::ByteRange{2, 11}), Op::Replace,
       "@doc \"Y.\"\n  def a, do: 2", "  @doc \"Y.\"\n  def a, do: 2\n"},
      {"replace takes lines already at the symbol's indentation as they are", method,
       sym_of(method, "fn a() {\n        x\n    }"), Op::Replace, "fn a() {\n        y\n    }",
       "impl X {\n    fn a() {\n        y\n    }\n}\n"},
  };
  // Each case is independent, so a mismatch is reported under its title and the rest still run.
  for (const auto& c : cases) EXPECT_EQ(apply(c), c.want) << c.what;
}

// A block comment above a deleted function goes whole or stays whole: the
// cut never starts on a line inside it, which would leave its opener to
// swallow the code below.
TEST(SymbolTextOps, DeleteTakesABlockCommentWholeOrNotAtAll) {
  // These rows name a language, unlike the table above, because what counts as a comment depends
  // on it.
  struct Row {
    const char* what;
    std::string content;
    std::string symbol;
    parsing::LanguageId language;
    std::string want;
  };
  // The second comment line starts with " * ", which looks like a comment line on its own. A cut
  // that began there would leave the opener behind without its end, and the rest of the file would
  // become comment.
  const std::string star = "int a;\n\n/* Frees the user.\n * Then nothing. */\nvoid f(void) {}\n\nint b;\n";
  const std::string closer = "int a;\n/* Frees\n * the user.\n */\nvoid f(void) {}\nint b;\n";
  // The comment opens behind a declaration that must survive. It cannot be taken whole, so it
  // stays whole, and only the function goes.
  const std::string shared = "int a; /* one\n * two */\nvoid f(void) {}\nint b;\n";
  // Both the comment and the blank line between it and the function go, as with a one-line note.
  const std::string blank = "int a;\n/* Frees\n * the user. */\n\nvoid f(void) {}\nint b;\n";
  const std::string rust = "fn z() {}\n/* A\n * b\n */\nfn f() {}\nfn y() {}\n";
  const std::vector<Row> rows = {
      {"a \" * \" line below a plain opener", star, "void f(void) {}", parsing::LanguageId::C, "int a;\n\nint b;\n"},
      {"a closing line of its own", closer, "void f(void) {}", parsing::LanguageId::C, "int a;\nint b;\n"},
      {"an opener after code on its line stays with its comment", shared, "void f(void) {}",
       parsing::LanguageId::C, "int a; /* one\n * two */\nint b;\n"},
      {"a note one blank line above", blank, "void f(void) {}", parsing::LanguageId::C, "int a;\nint b;\n"},
      {"a Rust block comment", rust, "fn f() {}", parsing::LanguageId::Rust, "fn z() {}\nfn y() {}\n"},
  };
  for (const Row& r : rows) {
    // The contents use plain line feeds, so the CRLF flag is fixed to false.
    EXPECT_EQ(delete_symbol_text(r.content, sym_of(r.content, r.symbol), false, r.language), r.want) << r.what;
  }
}

// get_symbol's text of every symbol handed back comes out byte-identical, and
// the same text with a digit changed changes only that digit: lines that sit
// left of the symbol's indentation (a doc comment or a preprocessor line at
// column 0, a closing brace of generated code) keep the text as written.
TEST(SymbolTextOps, ReplaceWithTheShownTextKeepsItsIndentation) {
  struct Sample {
    const char* file;
    parsing::LanguageId language;
  };
  // The first three hold the lines left of their symbols' indentation.
  const std::vector<Sample> samples = {{"sample.php", parsing::LanguageId::Php},
                                       {"sample.cpp", parsing::LanguageId::Cpp},
                                       {"Generated.java", parsing::LanguageId::Java},
                                       {"sample.c", parsing::LanguageId::C},
                                       {"sample.rs", parsing::LanguageId::Rust},
                                       {"sample.py", parsing::LanguageId::Python}};
  // Counts the symbols whose text really changed. Without it, samples that contain no digit 1
  // would pass with the second half of the test never run.
  std::size_t edited = 0;
  // Swaps one character for another, so the length and the line layout stay as they were and only
  // the digits can differ.
  auto bump = [](std::string text) {
    std::replace(text.begin(), text.end(), '1', '2');
    return text;
  };
  for (const Sample& sample : samples) {
    // Binary mode keeps the bytes as stored, since symbol offsets count bytes and the comparison
    // is exact.
    std::ifstream in(testkit::fixtures_dir() / "roundtrip" / sample.file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parsing::parse_source_bytes(content, sample.language);
    ASSERT_TRUE(parsed.ok()) << sample.file;
    for (const SymbolRecord& s : parsed->symbols) {
      // The shown text starts at the doc comment if there is one. Handing it back therefore has to
      // replace the doc comment as well, or it would appear twice.
      const std::uint32_t start = s.doc_range ? s.doc_range->first : s.byte_start;
      const std::string shown = content.substr(start, s.byte_end - start);
      const std::string where = std::string(sample.file) + " " + s.name;
      // An unchanged text must give back the unchanged file, which catches indentation that is
      // added a second time.
      EXPECT_EQ(replace_symbol_text(content, s, shown, false, sample.language).content, content) << where;
      if (bump(shown) == shown) continue;
      ++edited;
      // The expected file is spliced from the bytes before the shown text, the changed text and
      // the bytes after the symbol, with no indentation logic involved.
      const std::string want = content.substr(0, start) + bump(shown) + content.substr(s.byte_end);
      EXPECT_EQ(replace_symbol_text(content, s, bump(shown), false, sample.language).content, want) << where;
    }
  }
  // Guards against a run in which the samples hold too few digits to prove anything.
  EXPECT_GE(edited, 8u);
}

// A Dart function's body is its signature's sibling in the parse tree; the
// symbol covers both, so a replacement leaves no old body behind and a
// deletion orphans none.
TEST(SymbolTextOps, DartFunctionsAreReplacedAndDeletedWithTheirBodies) {
  // Holds both forms of body: a block for "adds" and "size", and an arrow expression for "width".
  const std::string source =
      "int adds() {\n  return 1;\n}\n\nclass Box {\n  int size() {\n    return 2;\n  }\n\n  int width() => 3;\n}\n";
  auto parsed = parsing::parse_source_bytes(source, parsing::LanguageId::Dart);
  ASSERT_TRUE(parsed.ok());
  // Returns a copy of the first symbol with this name. A missing name is recorded as a failure and
  // gives an empty record, so the table can still be built.
  auto named = [&](std::string_view name) {
    for (const auto& s : parsed->symbols) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name;
    return SymbolRecord{};
  };
  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  // The edits run while the array is filled, and each one starts from the unchanged source, not
  // from the result of the row before. The new body of "width" is written from column 0 and gains
  // the method's two blanks on each line.
  const Row rows[] = {
      {"replace a top-level function", replace_symbol_text(source, named("adds"), "int adds() => 5;", false,
                                                           parsing::LanguageId::Dart).content,
       "int adds() => 5;\n\nclass Box {\n  int size() {\n    return 2;\n  }\n\n  int width() => 3;\n}\n"},
      {"delete a method", delete_symbol_text(source, named("size"), false, parsing::LanguageId::Dart),
       "int adds() {\n  return 1;\n}\n\nclass Box {\n  int width() => 3;\n}\n"},
      {"replace an expression body with a block", replace_symbol_text(source, named("width"),
                                                                      "int width() {\n  return 4;\n}", false,
                                                                      parsing::LanguageId::Dart).content,
       "int adds() {\n  return 1;\n}\n\nclass Box {\n  int size() {\n    return 2;\n  }\n\n  int width() {\n    return "
       "4;\n  }\n}\n"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got, r.want) << r.what;
    // A body left behind or cut in half could still resemble the expected text, so the result is
    // parsed again and must be free of syntax errors.
    auto again = parsing::parse_source_bytes(r.got, parsing::LanguageId::Dart);
    ASSERT_TRUE(again.ok()) << r.what;
    EXPECT_FALSE(again->has_syntax_errors) << r.what;
  }
}

// What belongs to an item above it (outer attributes, decorators,
// annotations, "@spec", doc comments) stays with it: text inserted before
// the item goes above them (directly, as above a doc comment), and a
// replacement that brings its own takes their place.
TEST(SymbolTextOps, AttributesAndDecoratorsStayWithTheirItem) {
  using Row = NamedCase;
  // The attribute is a line of its own above the function. Text placed right before "fn t" would
  // come between them, and "#[test]" would then apply to the inserted function.
  const std::string test_fn = "fn a() {}\n\n#[test]\nfn t() {}\n";
  const std::string test_mod = "fn a() {}\n\n/// Tests.\n#[cfg(test)]\nmod tests {}\n";
  // Used for both sides of the rule: a replacement with its own derive line takes the place of the
  // old one, and a replacement without it leaves the old line standing.
  const std::string derive = "#[derive(Debug)]\nstruct S {\n    a: i32,\n}\n";
  // Has a doc comment and an attribute. A replacement that starts with just an attribute still
  // replaces both, so the old doc comment goes away with them.
  const std::string inline_fn = "/// Old.\n#[inline]\nfn f() {}\n";
  const std::string ts = "class W {\n  @HostListener('click')\n  onClick(): void {}\n}\n";
  const std::string dart = "class A {\n  @override\n  int size() => 1;\n}\n";
  const std::string ex = "defmodule M do\n  @spec add(integer) :: integer\n  def add(x), do: x + 1\nend\n";
  // Decorator and doc comment stand before "export", and the parsed class may begin after that
  // word. An edit has to look past the keyword to reach what belongs to the class.
  const std::string exported = "/** The app. */\n@Component({ selector: 'x' })\nexport class App {}\n\nclass B {}\n";
  const std::string default_export = "import a from 'a';\n\n@Injectable()\nexport default class Svc {}\n";
  // Edited once as JavaScript and once as TypeScript. The second export has another one above it,
  // which shows that the insertion stops at its own doc comment.
  const std::string js = "/** Adds. */\nexport function add() {}\n\n/** Limit. */\nexport const LIMIT = 3;\n";
  const std::string tmpl = "/// Max.\ntemplate <typename T>\nT max(T a) { return a; }\n";
  // The replacement text ends at the closing brace and the semicolon comes from the file, so the
  // result has exactly one. A delete has to take the semicolon along, since it would be left on
  // its own.
  const std::string tmpl_struct = "template <typename T>\nstruct Box {\n  T v;\n};\n\nint f() { return 1; }\n";
  // The inserted method has three lines, and each gets the class body's indentation, so "2" moves
  // from two blanks to four.
  const std::string rb = "class A\n  # Runs.\n  def run\n    1\n  end\nend\n";
  // The second line of the comment starts with " * ". The insertion point has to be above the
  // opener, not between these two lines.
  const std::string c_block = "int a;\n\n/* Frees the node and,\n * unless told, its element. */\nvoid zfree(void) {}\n";
  const std::string c_line = "int a;\n\n/* Frees the node. */\nvoid zfree(void) {}\n";
  // Two comment lines form one block, and the insertion goes above the first. The two blank lines
  // above the block stay where they are.
  const std::string py_comment = "import os\n\n\n# Becomes a method of Message.\n# Walks the tree.\ndef walk(self):\n    pass\n";
  const std::string go_type = "package p\n\n// Directive is a bit map.\ntype Directive int\n";
  // Insertions above an attribute or doc comment add no blank line below the new text, in contrast
  // to those above a bare symbol. The delete of the Rust test keeps the blank line above it,
  // because a delete takes at most a blank line that follows.
  const std::vector<Row> rows = {
      {"before a Rust test goes above its #[test]", parsing::LanguageId::Rust, test_fn, "t", Op::Before,
       "fn b() {}", "fn a() {}\n\nfn b() {}\n#[test]\nfn t() {}\n"},
      {"before a test module goes above its doc and #[cfg(test)]", parsing::LanguageId::Rust, test_mod, "tests",
       Op::Before, "fn b() {}", "fn a() {}\n\nfn b() {}\n/// Tests.\n#[cfg(test)]\nmod tests {}\n"},
      {"a replacement with its own derive replaces the old one", parsing::LanguageId::Rust, derive, "S",
       Op::Replace, "#[derive(Debug, Clone)]\nstruct S {\n    a: i32,\n}",
       "#[derive(Debug, Clone)]\nstruct S {\n    a: i32,\n}\n"},
      {"a replacement without attributes keeps them", parsing::LanguageId::Rust, derive, "S", Op::Replace,
       "struct S {\n    b: i32,\n}", "#[derive(Debug)]\nstruct S {\n    b: i32,\n}\n"},
      {"a replacement with its own doc and attribute leaves each once", parsing::LanguageId::Rust, inline_fn, "f",
       Op::Replace, "/// New.\n#[inline]\nfn f() {}", "/// New.\n#[inline]\nfn f() {}\n"},
      {"a replacement with only its attribute replaces the doc and attribute shown", parsing::LanguageId::Rust,
       inline_fn, "f", Op::Replace, "#[inline(always)]\nfn f() {}", "#[inline(always)]\nfn f() {}\n"},
      {"delete takes the attributes along", parsing::LanguageId::Rust, test_fn, "t", Op::Delete, "", "fn a() {}\n\n"},
      {"before a decorated TypeScript method", parsing::LanguageId::TypeScript, ts, "onClick", Op::Before,
       "onHover(): void {}",
       "class W {\n  onHover(): void {}\n  @HostListener('click')\n  onClick(): void {}\n}\n"},
      {"before an annotated Dart method", parsing::LanguageId::Dart, dart, "size", Op::Before, "int x() => 2;",
       "class A {\n  int x() => 2;\n  @override\n  int size() => 1;\n}\n"},
      {"before an Elixir function with @spec", parsing::LanguageId::Elixir, ex, "add", Op::Before,
       "def one, do: 1",
       "defmodule M do\n  def one, do: 1\n  @spec add(integer) :: integer\n  def add(x), do: x + 1\nend\n"},
      // An export statement's decorators and the doc above it belong to what it exports.
      {"before a decorated exported class", parsing::LanguageId::TypeScript, exported, "App", Op::Before,
       "const x = 1;", "const x = 1;\n" + exported},
      {"before a decorated default export", parsing::LanguageId::TypeScript, default_export, "Svc", Op::Before,
       "const x = 1;", "import a from 'a';\n\nconst x = 1;\n@Injectable()\nexport default class Svc {}\n"},
      {"delete takes an exported class's decorators and doc along", parsing::LanguageId::TypeScript, exported, "App",
       Op::Delete, "", "class B {}\n"},
      {"before a documented exported function", parsing::LanguageId::JavaScript, js, "add", Op::Before,
       "function sub() {}", "function sub() {}\n" + js},
      {"before a documented exported constant", parsing::LanguageId::TypeScript, js, "LIMIT", Op::Before,
       "const MIN = 1;",
       "/** Adds. */\nexport function add() {}\n\nconst MIN = 1;\n/** Limit. */\nexport const LIMIT = 3;\n"},
      // A C++ template's header is part of its item.
      {"before a C++ function template goes above its doc and header", parsing::LanguageId::Cpp, tmpl, "max",
       Op::Before, "int one() { return 1; }", "int one() { return 1; }\n" + tmpl},
      {"a replacement of a class template with its header leaves one header", parsing::LanguageId::Cpp, tmpl_struct,
       "Box", Op::Replace, "template <typename T>\nstruct Box {\n  T w;\n}",
       "template <typename T>\nstruct Box {\n  T w;\n};\n\nint f() { return 1; }\n"},
      {"delete takes a class template's header along", parsing::LanguageId::Cpp, tmpl_struct, "Box", Op::Delete, "",
       "int f() { return 1; }\n"},
      // The comment block directly above that a delete takes along stays on the symbol too.
      {"before a C function under a block comment", parsing::LanguageId::C, c_block, "zfree", Op::Before,
       "int b;", "int a;\n\nint b;\n/* Frees the node and,\n * unless told, its element. */\nvoid zfree(void) {}\n"},
      {"before a C function under a one-line block comment", parsing::LanguageId::C, c_line, "zfree", Op::Before,
       "int b;", "int a;\n\nint b;\n/* Frees the node. */\nvoid zfree(void) {}\n"},
      {"before a Python function under # comments", parsing::LanguageId::Python, py_comment, "walk", Op::Before,
       "X = 1", "import os\n\n\nX = 1\n# Becomes a method of Message.\n# Walks the tree.\ndef walk(self):\n    pass\n"},
      {"before a documented Go type", parsing::LanguageId::Go, go_type, "Directive", Op::Before, "const N = 1",
       "package p\n\nconst N = 1\n// Directive is a bit map.\ntype Directive int\n"},
      {"before the first method of a Ruby class goes above its comment", parsing::LanguageId::Ruby, rb, "run",
       Op::Before, "def go\n  2\nend", "class A\n  def go\n    2\n  end\n  # Runs.\n  def run\n    1\n  end\nend\n"},
  };
  expect_named_cases(rows);
}

// What a delete or an insert leaves around its symbol still compiles: a
// Python block that loses its only statement gets a "pass", an item of a
// comma list takes one comma along (one variable of a Java field too), a
// preprocessor line or code that looks like a comment line (" * 1024;") is
// no comment of the C function below it, an
// attribute macro line stays on its C
// function, and the rest of the symbol's last line stays there.
TEST(SymbolTextOps, NeighboursOfAnEditStillCompile) {
  using Row = NamedCase;
  using parsing::LanguageId;
  // The class body has this one method, so the delete must leave a statement in its place. Two
  // blank lines follow, and one of them goes with the method.
  const std::string py_class = "class Only:\n    def m(self):\n        return 1\n\n\nx = 1\n";
  // The comment after the colon must not hide that this line opens a block. The indentation of
  // "pass" is that of the removed function.
  const std::string py_if = "if True:  # always\n    def f():\n        return 2\nelse:\n    def f():\n        return 3\n";
  const std::string py_kept = "class A:\n    x = 1\n\n    def m(self):\n        return 1\n";
  // A doc string is a statement, so the body is not empty. The colon inside the string must not be
  // taken for the start of a block.
  const std::string py_doc = "class A:\n    \"\"\"Doc:\"\"\"\n\n    def m(self):\n        return 1\n";
  // The block is indented by a tab and the file uses CRLF, so a "pass" written with blanks or a
  // bare line feed would not match.
  const std::string py_crlf = "class A:\r\n\tdef m(self):\r\n\t\treturn 1\r\n";
  const std::string c_enum = "enum color { RED, GREEN, BLUE };\n";
  // The last enumerator has no comma of its own, so deleting it removes the one after DARK on the
  // line above.
  const std::string c_lines = "enum shade {\n    DARK,\n    LIGHT\n};\n";
  // The middle variable fills a line of its own, so its line goes with it and its neighbours keep
  // their layout.
  const std::string js_vars = "var a = 1,\n  b = function b() { return 2; },\n  c = 3;\n";
  const std::string js_last = "const d = () => 4, e = () => 5;\nlet z;\n";
  // Deleting the first variable must keep the keyword for the next one. For "p" the next one is on
  // the following line, so the line end and its indentation go too and "q" moves up beside "let".
  const std::string js_first = "export const x = () => 1, y = () => 2;\nlet p = 1,\n  q = 2;\n";
  // Nothing ends the macro line, so it applies to the function below it. The next constant ends
  // its macro with a semicolon, which makes it a statement that stays behind.
  const std::string c_macro = "int a(void) { return 1; }\n\nNO_SANITIZE(\"alignment\")\nint b(void) { return 2; }\n";
  const std::string c_statement = "DECLARE(x);\nint b(void) { return 2; }\n";
  // The trailing comment describes the function on its line, so new text goes below that line and
  // not between the two.
  const std::string trail = "int c(void) { return 3; } /* c() */\nint d;\n";
  // The inserted text ends in a line comment. The second function has to go on a line of its own,
  // or it would be commented out.
  const std::string shared = "int a(void){return 1;} int b(void){return 2;}\n";
  // The line starts outside the class, so going to the line's start would put the new member
  // before "struct". It goes right before the symbol and brings its own line breaks.
  const std::string one_line = "struct C { int m() { return 5; } };\n";
  // The label shares the line with the symbol but applies to the members that follow too.
  // Inserting after it gives the new member the same access, and deleting the symbol leaves it in
  // place.
  const std::string labels = "class B {\npublic: int h() { return 3; }\nprivate: int k() { return 4; }\n  int s;\n};\n";
  // The symbol is in the middle of a line, so the inserted lines take the indentation at the start
  // of that line, four blanks. The doc comment stays with its method.
  const std::string java_line = "package p;\n\n    class One { /** F. */ int f() { return 1; } }\n";
  // The modifiers, the type and the doc comment belong to both variables of the first field, so
  // deleting either one leaves them for the other. The second field spreads its variables over two
  // lines.
  const std::string java_fields =
      "class F {\n    /** Two. */\n    private int a = 1, b = 2;\n    int c = 3,\n        d = 4;\n}\n";
  // A line that starts with "#" is a comment in Python or Ruby but a directive in C. Taking one
  // along with a function would leave the conditional unbalanced.
  const std::string c_if = "#  if 1\nint g(void) { return 1; }\n#  endif\n\nint h(void) { return 2; }\n";
  // The lines "* 1024)" and "* 1024;" look like the inside of a block comment but end a macro and
  // a declaration. Neither has an opener above it, so no edit may take or replace them.
  const std::string c_cont =
      "#define BIG (1024 \\\n    * 1024)\nint f(void) { return BIG; }\n\nstatic const long LIMIT = 1024\n    * 1024;\n\nint "
      "g(void) { return (int)LIMIT; }\n";
  // An insertion after an enumerator goes past the comma, so the new text has to bring its own:
  // "MID," lands between DARK and LIGHT and the list stays valid. An insertion before a function
  // inside the conditional goes below the directive line, so the new code is subject to it as
  // well.
  const std::vector<Row> rows = {
      {"a class left empty gets a pass", LanguageId::Python, py_class, "m", Op::Delete, "",
       "class Only:\n    pass\n\nx = 1\n"},
      {"an if and an else left empty get a pass each", LanguageId::Python, py_if, "f", Op::Delete, "",
       "if True:  # always\n    pass\nelse:\n    def f():\n        return 3\n"},
      {"a class with another statement gets none", LanguageId::Python, py_kept, "m", Op::Delete, "",
       "class A:\n    x = 1\n\n"},
      {"a class with its doc string gets none", LanguageId::Python, py_doc, "m", Op::Delete, "",
       "class A:\n    \"\"\"Doc:\"\"\"\n\n"},
      {"the pass takes the block's tabs and line ends", LanguageId::Python, py_crlf, "m", Op::Delete, "",
       "class A:\r\n\tpass\r\n"},
      {"the first enumerator takes the comma after it", LanguageId::C, c_enum, "RED", Op::Delete, "",
       "enum color { GREEN, BLUE };\n"},
      {"the last enumerator takes the comma before it", LanguageId::C, c_enum, "BLUE", Op::Delete, "",
       "enum color { RED, GREEN };\n"},
      {"the last enumerator on its own line takes the comma above", LanguageId::C, c_lines, "LIGHT", Op::Delete, "",
       "enum shade {\n    DARK\n};\n"},
      {"a declarator on its own line goes with its comma and line", LanguageId::JavaScript, js_vars, "b", Op::Delete,
       "", "var a = 1,\n  c = 3;\n"},
      {"the last declarator leaves the semicolon", LanguageId::JavaScript, js_last, "e", Op::Delete, "",
       "const d = () => 4;\nlet z;\n"},
      {"the first declarator leaves the keywords to the next", LanguageId::JavaScript, js_first, "x", Op::Delete, "",
       "export const y = () => 2;\nlet p = 1,\n  q = 2;\n"},
      {"the first declarator takes the line end up to the next", LanguageId::JavaScript, js_first, "p", Op::Delete, "",
       "export const x = () => 1, y = () => 2;\nlet q = 2;\n"},
      {"a delete takes the attribute macro above", LanguageId::C, c_macro, "b", Op::Delete, "",
       "int a(void) { return 1; }\n\n"},
      {"before goes above the attribute macro", LanguageId::C, c_macro, "b", Op::Before, "int z(void);",
       "int a(void) { return 1; }\n\nint z(void);\nNO_SANITIZE(\"alignment\")\nint b(void) { return 2; }\n"},
      {"a macro statement above is no attribute", LanguageId::C, c_statement, "b", Op::Delete, "", "DECLARE(x);\n"},
      {"after goes past a comment that ends the line", LanguageId::C, trail, "c", Op::After, "int c2(void);",
       "int c(void) { return 3; } /* c() */\n\nint c2(void);\nint d;\n"},
      {"after leaves other code on a line of its own", LanguageId::C, shared, "a", Op::After,
       "int z(void) { return 0; } // z",
       "int a(void){return 1;}\n\nint z(void) { return 0; } // z\n int b(void){return 2;}\n"},
      {"before a member on its class's line goes inside the class", LanguageId::Cpp, one_line, "m", Op::Before,
       "int z() { return 0; }", "struct C { \nint z() { return 0; }\n\nint m() { return 5; } };\n"},
      {"before a member after an access label goes after the label", LanguageId::Cpp, labels, "h", Op::Before,
       "int y() { return 1; }",
       "class B {\npublic: \nint y() { return 1; }\n\nint h() { return 3; }\nprivate: int k() { return 4; }\n  int s;\n};\n"},
      {"a delete leaves the access label on the symbol's line", LanguageId::Cpp, labels, "k", Op::Delete, "",
       "class B {\npublic: int h() { return 3; }\nprivate: \n  int s;\n};\n"},
      {"before a documented method on its class's line keeps the line's indentation", LanguageId::Java, java_line,
       "f", Op::Before, "int z() {\n    return 0;\n}",
       "package p;\n\n    class One { \n    int z() {\n        return 0;\n    }\n    /** F. */ int f() { return 1; } }\n"},
      {"after an enumerator goes past its comma", LanguageId::C, c_lines, "DARK", Op::After, "MID,",
       "enum shade {\n    DARK,\n\n    MID,\n    LIGHT\n};\n"},
      {"after an enumerator on the enum's line goes past its comma", LanguageId::C, c_enum, "RED", Op::After,
       "YELLOW,", "enum color { RED,\n\nYELLOW,\n GREEN, BLUE };\n"},
      {"a delete leaves the conditional above its C function", LanguageId::C, c_if, "g", Op::Delete, "",
       "#  if 1\n#  endif\n\nint h(void) { return 2; }\n"},
      {"a delete leaves the end of the conditional above", LanguageId::C, c_if, "h", Op::Delete, "",
       "#  if 1\nint g(void) { return 1; }\n#  endif\n\n"},
      {"before goes inside the conditional", LanguageId::C, c_if, "g", Op::Before, "int z(void);",
       "#  if 1\nint z(void);\n\nint g(void) { return 1; }\n#  endif\n\nint h(void) { return 2; }\n"},
      {"a doc comment brought in takes no directive above", LanguageId::C, c_if, "h", Op::Replace,
       "/** H. */\nint h(void) { return 3; }",
       "#  if 1\nint g(void) { return 1; }\n#  endif\n\n/** H. */\nint h(void) { return 3; }\n"},
      {"a delete leaves the end of a macro above that looks like a comment line", LanguageId::C, c_cont, "f",
       Op::Delete, "", "#define BIG (1024 \\\n    * 1024)\nstatic const long LIMIT = 1024\n    * 1024;\n\nint g(void) { return "
       "(int)LIMIT; }\n"},
      {"a delete leaves the end of a declaration one blank line above", LanguageId::C, c_cont, "g", Op::Delete, "",
       "#define BIG (1024 \\\n    * 1024)\nint f(void) { return BIG; }\n\nstatic const long LIMIT = 1024\n    * 1024;\n\n"},
      {"before goes below the end of the macro", LanguageId::C, c_cont, "f", Op::Before, "int z(void);",
       "#define BIG (1024 \\\n    * 1024)\nint z(void);\n\nint f(void) { return BIG; }\n\nstatic const long LIMIT = 1024\n    * "
       "1024;\n\nint g(void) { return (int)LIMIT; }\n"},
      {"a doc comment brought in replaces no code above", LanguageId::C, c_cont, "g", Op::Replace,
       "/** G. */\nint g(void) { return 1; }",
       "#define BIG (1024 \\\n    * 1024)\nint f(void) { return BIG; }\n\nstatic const long LIMIT = 1024\n    * 1024;\n\n/** G. "
       "*/\nint g(void) { return 1; }\n"},
      {"the first variable of a Java field takes the comma after it", LanguageId::Java, java_fields, "a", Op::Delete,
       "", "class F {\n    /** Two. */\n    private int b = 2;\n    int c = 3,\n        d = 4;\n}\n"},
      {"a later variable of a Java field takes the comma before it", LanguageId::Java, java_fields, "b", Op::Delete,
       "", "class F {\n    /** Two. */\n    private int a = 1;\n    int c = 3,\n        d = 4;\n}\n"},
      {"the first variable of a field over two lines goes up to the next", LanguageId::Java, java_fields, "c",
       Op::Delete, "", "class F {\n    /** Two. */\n    private int a = 1, b = 2;\n    int d = 4;\n}\n"},
      {"the last variable of a field over two lines", LanguageId::Java, java_fields, "d", Op::Delete, "",
       "class F {\n    /** Two. */\n    private int a = 1, b = 2;\n    int c = 3;\n}\n"},
  };
  expect_named_cases(rows);
}

// Lines that begin inside a multi-line string literal are its value: the
// replacement indents the code around them and leaves them as written.
TEST(SymbolTextOps, ReplaceLeavesStringLiteralLinesAsWritten) {
  // The symbol is found by its text and not by a parse, but the language is still passed, because
  // it decides what counts as a string literal.
  struct Row {
    const char* what;
    parsing::LanguageId language;
    std::string content;
    std::string symbol_text;
    std::string body;
    std::string want;
  };
  const std::string py = "class A:\n    def f(self):\n        return 1\n";
  // The line "b" and the closing quotes start at column 0. Indenting them would change the value
  // of the string, while the return line after them is code and is indented.
  const std::string py_want = "class A:\n    def f(self):\n        s = \"\"\"a\nb\n\"\"\"\n        return s\n";
  const std::string ts = "class A {\n  f() {\n    return 1;\n  }\n}\n";
  // The second line of the template string starts at column 0 for the same reason, and the closing
  // brace below it is moved.
  const std::string ts_want = "class A {\n  f() {\n    return `a\nb`;\n  }\n}\n";
  // The two Python bodies differ in their indentation, one from column 0 and one as it stands in
  // the file, and must give the same result. The lines inside the string must not mislead the
  // choice between the two.
  const std::vector<Row> rows = {
      {"Python, written without the base indentation", parsing::LanguageId::Python, py,
       "def f(self):\n        return 1", "def f(self):\n    s = \"\"\"a\nb\n\"\"\"\n    return s", py_want},
      {"Python, written as get_symbol shows it", parsing::LanguageId::Python, py, "def f(self):\n        return 1",
       "def f(self):\n        s = \"\"\"a\nb\n\"\"\"\n        return s", py_want},
      {"TypeScript template string", parsing::LanguageId::TypeScript, ts, "f() {\n    return 1;\n  }",
       "f() {\n  return `a\nb`;\n}", ts_want},
  };
  for (const auto& r : rows) {
    const SymbolRecord s = sym_of(r.content, r.symbol_text);
    EXPECT_EQ(replace_symbol_text(r.content, s, r.body, false, r.language).content, r.want) << r.what;
  }
}

TEST(SymbolTextOps, LineEndsIndentationAndDocHelpers) {
  // One CRLF against one bare line feed is a tie and counts as plain. Two against one, further
  // down, count as CRLF.
  EXPECT_FALSE(detect_crlf_style("a\r\nb\n"));
  // A lone carriage return is no sign of the CRLF style, although normalizing treats it as a line
  // end.
  EXPECT_FALSE(detect_crlf_style("a\rb\r"));
  EXPECT_FALSE(detect_crlf_style(""));
  EXPECT_TRUE(detect_crlf_style("a\r\nb\r\nc\n"));
  EXPECT_EQ(normalize_line_endings("a\rb\r\n", false), "a\nb\n");
  // The existing CRLF is taken as one line end and must not become two.
  EXPECT_EQ(normalize_line_endings("a\rb\r\n", true), "a\r\nb\r\n");
  EXPECT_EQ(normalize_line_endings("a\r", true), "a\r\n");

  // Empty lines stay empty, so indenting adds no trailing blanks.
  EXPECT_EQ(indent_lines("x\n\n  y\n", "    ", false), "    x\n\n      y\n");
  // A line of blanks is not empty and does get the prefix.
  EXPECT_EQ(indent_lines("  ", ">", false), ">  ");
  EXPECT_EQ(indent_lines("a\r\nb", "\t", true), "\ta\r\n\tb");

  EXPECT_EQ(line_indent_before("  \tx", 3), "  \t");
  // The content is all blanks with no line end, and the answer is no indentation, whatever the
  // offset.
  EXPECT_EQ(line_indent_before("   ", 1), "");
  // Offset 3 is the carriage return itself and is part of the answer, so the result is not cut off
  // at the offset.
  EXPECT_EQ(line_indent_before("a\n\t\r\nb", 3), "\t\r");
  // A form feed counts as indentation, as a tab or a blank does.
  EXPECT_EQ(line_indent_before("a\n\f b", 4), "\f ");

  // Blank lines and indentation before the comment are skipped.
  EXPECT_TRUE(body_starts_with_doc_comment("\n  /// x\nfn a"));
  EXPECT_TRUE(body_starts_with_doc_comment("/*! x */"));
  EXPECT_TRUE(body_starts_with_doc_comment("#[doc = \"x\"]"));
  // The start of an attribute is not enough; the full word "doc" has to be there.
  EXPECT_FALSE(body_starts_with_doc_comment("#[do"));
  EXPECT_FALSE(body_starts_with_doc_comment("  //"));
  // Only the first line with text decides, so a doc comment further down belongs to something
  // else.
  EXPECT_FALSE(body_starts_with_doc_comment("fn a() {}\n/// later"));
  EXPECT_FALSE(body_starts_with_doc_comment(" \n\t"));

  // Two blanks, eight bytes of comment and two more blanks put the "f" at offset 12. The search
  // returns the place where the code begins, not the end of the comment.
  const std::string line = "  /** d */  fn a";
  EXPECT_EQ(doc_block_in_range(line, 0, 12).offset, 12u);
  EXPECT_EQ(doc_block_in_range(line, 0, 12).skipped, 12u);
  EXPECT_EQ(doc_block_in_range("#[doc = \"x\"] fn", 0, 13).offset, 13u);
  // A comment that does not close within the range is not skipped, and the start comes back. The
  // next two calls give the same answer for invalid UTF-8 and for a range that runs past the text.
  EXPECT_EQ(doc_block_in_range("/** open fn", 0, 9).offset, 0u);
  EXPECT_EQ(doc_block_in_range("/** \xFF */ fn", 0, 9).offset, 0u);
  EXPECT_EQ(doc_block_in_range("ab", 0, 9).offset, 0u);
  // An empty range gives back its own start.
  EXPECT_EQ(doc_block_in_range("ab", 1, 1).offset, 1u);

  // The function starts at 9. One blank line is crossed and both comment lines are taken, so the
  // block begins at 0.
  EXPECT_EQ(doc_comment_block_start("# a\n# b\n\ndef f():", 9, false), 0u);
  // No opener is in sight, yet without a language the lines count as a comment block. It begins at
  // 2, after the code line "x".
  EXPECT_EQ(doc_comment_block_start("x\n * a\n */\n\ndef f():", 12, false), 2u);
  // With the last argument true, the note one blank line above is not reached and the symbol's own
  // start comes back.
  EXPECT_EQ(doc_comment_block_start("# a\n\ndef f():", 5, true), 5u);
  // Code between the comment and the function ends the search at once.
  EXPECT_EQ(doc_comment_block_start("# a\nx\ndef f():", 6, false), 6u);

  // The line is cut before the carriage return, so no stray byte ends up in the signature.
  EXPECT_EQ(signature_line("fn a() {\r\n}", 0, 11), "fn a() {");
  // The invalid byte becomes the three bytes of the replacement character, so the signature is
  // valid UTF-8.
  EXPECT_EQ(signature_line("fn \xFF() {}", 0, 9), "fn \xEF\xBF\xBD() {}");
  // The range is half-open: bytes 2 and 3 go and byte 4 stays. An empty range at the end appends,
  // as the next call shows.
  EXPECT_EQ(splice_byte_range("abcdef", 2, 4, "XYZ"), "abXYZef");
  EXPECT_EQ(splice_byte_range("abc", 3, 3, "d"), "abcd");
}

TEST(SymbolTextOps, OwnerTypeAndLanguageNames) {
  // The range 0 to 100 encloses the method at 10 to 20. The owner's name has to be read from the
  // text after "impl".
  auto impl = [](std::string name) {
    SymbolRecord s = sym(0, 100);
    s.kind = parsing::SymbolKind::Impl;
    s.name = std::move(name);
    return s;
  };
  SymbolRecord method = sym(10, 20);
  method.depth = 1;
  // Has the same range as the method but depth 0. It gets no owner although the impl encloses it,
  // so position alone does not decide.
  SymbolRecord top = method;
  top.depth = 0;
  struct Row {
    std::string impl_name;
    std::optional<std::string> owner;
  };
  // After "for" comes the type, without its arguments: "impl Trait for Bar<T>" gives "Bar".
  // Parameters after "impl" are skipped by matching brackets, so the inner pair in "impl<T: A<B>>"
  // does not end them early. If they never close there is no owner.
  for (const Row& r : std::vector<Row>{{"impl Foo", "Foo"},
                                       {"impl Trait for Bar<T>", "Bar"},
                                       {"impl<T> Display for Wrapper<T>", "Wrapper"},
                                       {"impl<T: A<B>> X for Y", "Y"},
                                       {"impl<T", std::nullopt},
                                       {"  impl   Z  ", "Z"}}) {
    const std::vector<SymbolRecord> list = {impl(r.impl_name), method};
    EXPECT_EQ(enclosing_owner_type_name(list, method), r.owner) << r.impl_name;
    EXPECT_EQ(enclosing_owner_type_name(list, top), std::nullopt) << r.impl_name;
  }
  EXPECT_EQ(enclosing_owner_type_name({}, method), std::nullopt);

  // The order is that of the enumeration, since the loop casts the index to a language. A new
  // language needs its name at the same position here, or the loop would compare the wrong names
  // or read past the end.
  const char* names[] = {"Rust", "Python", "JavaScript", "TypeScript", "Go",   "Java",     "C",   "C++",
                         "C#",   "Ruby",   "PHP",        "Swift",      "Kotlin", "Dart",   "Perl", "Elixir",
                         "JSON", "TOML",   "YAML",       "Markdown",   "Env",  "HTML",     "CSS", "SCSS"};
  for (std::uint8_t i = 0; i < parsing::kLanguageIdCount; ++i)
    EXPECT_EQ(language_display_name(static_cast<parsing::LanguageId>(i)), names[i]);
}

// Edits on the fixture project as the index gives its symbols.
class FixtureEdits : public ::testing::Test {
 protected:
  // Loads the fixture project once for the whole suite. The tests only read the index, and edits
  // work on copies of the text.
  static void SetUpTestSuite() {
    auto loaded = live_index::load_project(testkit::fixtures_dir() / "edit");
    ASSERT_TRUE(loaded.ok());
    // Held through a raw pointer and set only after a successful load; TearDownTestSuite deletes
    // it, so the index is released before the program's static objects are destroyed.
    index_ = new std::shared_ptr<const live_index::LiveIndex>(live_index::load_live_index(**loaded));
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }
  static std::shared_ptr<const live_index::IndexedFile> file(const std::string& path) {
    return live_index::get_file(**index_, path);
  }
  // Returns a reference into the file's symbol list, so the caller must keep the file alive while
  // using it. With several matches the first one wins.
  static const SymbolRecord& symbol(const live_index::IndexedFile& f, const std::string& name) {
    for (const auto& s : f.symbols) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name;
    // A reference has to refer to something, so a missing name records a failure and falls back on
    // the first symbol. This needs a file that has at least one.
    return f.symbols.front();
  }
  static std::shared_ptr<const live_index::LiveIndex>* index_;
};
std::shared_ptr<const live_index::LiveIndex>* FixtureEdits::index_ = nullptr;

TEST_F(FixtureEdits, RealSymbolsOfEachLanguage) {
  // Fragments are compared instead of whole files, so unrelated parts of a fixture can change
  // without touching these rows.
  struct Row {
    const char* path;
    const char* name;
    Op op;
    std::string text;
    std::string want_fragment;  // must occur in the result
    std::string gone;           // must not occur in the result
  };
  // The fragments include the text around the edit, so they also fix the number of blank lines and
  // the kind of line ends. The last column names what belonged to the old symbol, such as its
  // derive line, decorator or doc comment, and must be gone with it.
  const std::vector<Row> rows = {
      {"lib.rs", "Wrapper", Op::Delete, "", "}\n\nimpl<T", "#[derive(Debug)]"},
      {"lib.rs", "process_data", Op::Delete, "", "}\n\n\n\npub fn load() {}", "process_data"},
      {"lib.rs", "fmt", Op::Before, "fn id(&self) {}", "    fn id(&self) {}\n\n    fn fmt(", ""},
      {"app.py", "stop", Op::Replace, "def stop(self):\n    return 1", "    def stop(self):\n        return 1\n", "pass"},
      {"app.py", "helper", Op::Delete, "", "import os\n\n\nclass Service", "@staticmethod"},
      {"widget.ts", "render", Op::Delete, "", "export class Widget {\n  hide(): void {}", "Renders"},
      {"widget.ts", "hide", Op::After, "show(): void {}", "  hide(): void {}\n\n  show(): void {}\n}", ""},
      {"widget.ts", "make", Op::Delete, "", "}\n", "export function"},
      {"shapes.cpp", "area", Op::Replace, "int area() const { return 1; }", "  int area() const { return 1; }",
       "return 0"},
      {"crlf.rs", "c", Op::Delete, "", "fn b() {}\r\n\r\n", "Third"},
      {"crlf.rs", "a", Op::After, "fn x() {}", "fn a() {}\r\n\r\nfn x() {}\r\nfn b() {}\r\n", ""},
  };
  for (const auto& r : rows) {
    auto f = file(r.path);
    ASSERT_TRUE(f) << r.path;
    // The expected text stays empty, since apply does not read it and fragments are checked below.
    const OpCase c{r.name, f->content, symbol(*f, r.name), r.op, r.text, ""};
    const std::string got = apply(c);
    EXPECT_NE(got.find(r.want_fragment), std::string::npos) << r.path << " " << r.name << ":\n" << got;
    // An empty string is found at offset 0 in any text, so the check would fail for rows that
    // expect nothing to be gone.
    if (!r.gone.empty()) {
      EXPECT_EQ(got.find(r.gone), std::string::npos) << r.path << " " << r.name << ":\n" << got;
    }
  }
}

}  // namespace
}  // namespace tessarin::tools::edit
