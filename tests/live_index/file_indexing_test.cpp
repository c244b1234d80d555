/*
 * Checks what index_file_content reports for small C, Perl and JSON inputs, and how a diagnostic
 * becomes the message in the parse status. The inputs range from well formed through damaged to
 * one that uses up the parse time, giving the states parsed, partial and failed. Whatever the
 * state, the content hash and size have to describe the raw bytes that were passed in.
 */
#include "live_index/build/file_indexing.h"

#include <gtest/gtest.h>

#include "hash/sha256.h"

namespace tessarin::live_index {
namespace {

TEST(FileIndexing, FormatParseDiagnostic) {
  parsing::ParseDiagnostic d;
  d.source = "tree-sitter";
  d.message = "syntax error";
  EXPECT_EQ(format_parse_diagnostic(d), "tree-sitter: syntax error");
  d.line = 3;
  d.column = 5;
  // The span is set to show that it leaves no trace in the text; only line and column are printed.
  d.span = parsing::ByteRange{1, 2};
  EXPECT_EQ(format_parse_diagnostic(d), "tree-sitter: syntax error (line 3, column 5)");
  d.column.reset();
  EXPECT_EQ(format_parse_diagnostic(d), "tree-sitter: syntax error (line 3)");
  d.line.reset();
  d.column = 7;
  // The fallback note follows the position, and a column is printed even when no line is known.
  d.fallback_used = true;
  EXPECT_EQ(format_parse_diagnostic(d), "tree-sitter: syntax error (column 7) [fallback symbol extraction used]");
}

TEST(FileIndexing, SourceFileResult) {
  discovery::PathTags tags;
  tags.test = true;
  const std::string src = "int main(void) { return 0; }\n";
  FileIndexResult r = index_file_content("src/main.c", src, parsing::LanguageId::C, tags);
  EXPECT_EQ(r.parse_status, ParseStatus::parsed());
  EXPECT_EQ(r.content_hash, hash::sha256_hex(src));
  EXPECT_EQ(r.size, src.size());
  EXPECT_EQ(r.relative_path, "src/main.c");
  EXPECT_EQ(r.path_tags, tags);
  EXPECT_EQ(r.language, parsing::LanguageId::C);

  // Empty input is a valid file: it still gets a size and a hash and must not count as failed.
  FileIndexResult empty = index_file_content("e.c", "", parsing::LanguageId::C, {});
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.content_hash, hash::sha256_hex(""));
  EXPECT_NE(empty.parse_status.state, ParseState::Failed);

  // Invalid UTF-8 is parsed in its lossy decoding; hash and size stay raw.
  const std::string bad = "int x = 1; /* \xff */\n";
  FileIndexResult b = index_file_content("b.c", bad, parsing::LanguageId::C, {});
  EXPECT_EQ(b.content_hash, hash::sha256_hex(bad));
  EXPECT_EQ(b.size, bad.size());
}

TEST(FileIndexing, SyntaxErrorsArePartial) {
  // The braces are never closed, yet for C this is partial and not failed.
  FileIndexResult r = index_file_content("x.c", "int main( {{{ \n", parsing::LanguageId::C, {});
  ASSERT_EQ(r.parse_status.state, ParseState::Partial);
  EXPECT_FALSE(r.parse_status.message.empty());
  // The status message has two sources: the formatted diagnostic if there is one, and otherwise a
  // fixed text.
  if (r.diagnostic) EXPECT_EQ(r.parse_status.message, format_parse_diagnostic(*r.diagnostic));
  else EXPECT_EQ(r.parse_status.message, kSyntaxErrorsMessage);
}

// Error recovery on this input runs for tens of seconds; the parse budget
// stops it and the file fails with the budget's own message.
TEST(FileIndexing, ParseStoppedAtTheBudgetIsAFailure) {
  // Fifty thousand opening brackets without a single closing one.
  const std::string hostile = "my $x = " + std::string(50'000, '[') + ";\n";
  FileIndexResult r = index_file_content("deep.pl", hostile, parsing::LanguageId::Perl, {});
  EXPECT_EQ(r.parse_status, ParseStatus::failed("parse stopped: exceeded the 2 s parse budget"));
  // A stopped parse leaves no half-read symbols behind, while hash and size are still filled in.
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_EQ(r.content_hash, hash::sha256_hex(hostile));
  EXPECT_EQ(r.size, hostile.size());
}

TEST(FileIndexing, ConfigurationLanguagesHaveNoReferences) {
  FileIndexResult r = index_file_content("a.json", "{\"a\": 1}", parsing::LanguageId::Json, {});
  // The JSON here is valid, so the empty lists come from the language and not from a failed parse.
  EXPECT_TRUE(r.references.empty());
  EXPECT_TRUE(r.import_aliases.empty());
  EXPECT_EQ(r.content_hash, hash::sha256_hex("{\"a\": 1}"));
}

}  // namespace
}  // namespace tessarin::live_index

namespace tessarin::live_index {
namespace {

TEST(FileIndexing, ConfigurationOutcomes) {
  FileIndexResult ok = index_file_content("a.json", "{\"a\": {\"b\": 1}}", parsing::LanguageId::Json, {});
  EXPECT_EQ(ok.parse_status, ParseStatus::parsed());
  EXPECT_FALSE(ok.diagnostic.has_value());
  EXPECT_FALSE(ok.symbols.empty());
  // Cut off after the colon. Unlike the broken C above, which is partial, this counts as failed,
  // and it must carry a diagnostic whose formatted text is the status message.
  FileIndexResult bad = index_file_content("b.json", "{\"a\": ", parsing::LanguageId::Json, {});
  ASSERT_EQ(bad.parse_status.state, ParseState::Failed);
  ASSERT_TRUE(bad.diagnostic.has_value());
  EXPECT_EQ(bad.parse_status.message, format_parse_diagnostic(*bad.diagnostic));
  EXPECT_TRUE(bad.references.empty());
}

}  // namespace
}  // namespace tessarin::live_index
