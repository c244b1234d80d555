/*
 * Calls the syntax validation tool through an in-process server and compares its whole text answer
 * with the expected report. Each test builds its own server over a temporary root, and files
 * written before the load are served from the index, while later ones show what the tool does when
 * the index lacks them. Small helpers unwrap the answer text, split it into lines and look a path
 * up in the current index. One test then drops the index altogether, so that the same broken files
 * are parsed from disk and must give identical reports.
 */
#include "tools/read/validate_file_syntax.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

// Protocol failures become the fixed text "(rpc error)", so a text comparison fails readably
// instead of dereferencing null. Every successful answer passing through here is also checked for
// having no "_meta" member.
std::string call_text(ReadServer& s, const std::string& args) {
  RpcOutcome out = s.call("validate_file_syntax", args);
  const auto* result = std::get_if<ojson>(&out);
  if (result == nullptr) return "(rpc error)";
  EXPECT_FALSE(result->contains("_meta"));
  return (*result)["content"][0]["text"];
}

// Splits on "\n" and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty
// line. The result therefore has at least one element, which makes back() valid.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// Loads the index afresh on each call, so a file added by an earlier tool call is seen.
bool indexed(ReadServer& s, const std::string& path) {
  return live_index::load_live_index(*s.server().shared_index)->file(path) != nullptr;
}

TEST(ValidateFileSyntax, PathsNormaliseToTheIndexedFile) {
  ReadServer s;
  s.load();
  // The symbol count is taken from the index itself, so the expected text does not depend on the
  // fixture's source.
  const std::size_t symbols = live_index::load_live_index(*s.server().shared_index)->file("src/lib.rs")->symbols.size();
  const std::string expected = fmt::format("Syntax validation: src/lib.rs\nLanguage: Rust\nStatus: ok\nSymbols extracted: {}", symbols);
  // Backslashes, a leading "./" or "/", surrounding spaces and a trailing slash all reduce to the
  // same path. Arguments may also come as a positional array, where the string "false" is accepted
  // for the flag.
  for (const char* args : {R"({"path":"src/lib.rs"})", R"({"path":"src\\lib.rs"})", R"({"path":"./src/lib.rs"})",
                           R"({"path":"/src/lib.rs"})", R"({"path":".\\src\\lib.rs"})", R"({"path":" src/lib.rs/ ","estimate":true})",
                           R"(["src/lib.rs", "false"])"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call_text(s, args), expected);
  }
  // A missing path, a null path, an empty array and one element too many are protocol errors, not
  // text answers.
  for (const char* bad : {R"({})", R"({"path":null})", R"([])", R"(["src/lib.rs", true, 1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<RpcError>(s.call("validate_file_syntax", bad)));
  }
}

TEST(ValidateFileSyntax, AnswersForFilesOffTheIndex) {
  ReadServer s;
  // A directory with a known extension gets past the extension check, so it shows that only a
  // regular file counts as found.
  fs::create_directories(s.root() / "dir.rs");
  s.load();
  const testkit::TempDir outside;
  outside.write("secret.rs", "fn secret() {}\n");
  // The link sits inside the root but its target does not. It must be answered as not found, and
  // the check after the table confirms it was not indexed either.
  fs::create_symlink(outside.path() / "secret.rs", s.root() / "src/link.rs");
  // Existing after load, known language: the guard indexes it and the report comes from the index.
  s.write("src/late.rs", "fn late() {}\n");
  struct Row {
    const char* path;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"notes/.env", "Syntax validation unavailable for notes/.env: unsupported or unknown file extension."},
      {"README", "Syntax validation unavailable for README: unsupported or unknown file extension."},
      {"src/missing.rs", "File not found: src/missing.rs"},
      {"dir.rs", "File not found: dir.rs"},
      {"../outside.rs", "File not found: ../outside.rs"},
      {"src/link.rs", "File not found: src/link.rs"},
      {"src/late.rs", "Syntax validation: src/late.rs\nLanguage: Rust\nStatus: ok\nSymbols extracted: 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(call_text(s, fmt::format(R"({{"path":"{}"}})", row.path)), row.text);
  }
  EXPECT_TRUE(indexed(s, "src/late.rs"));
  EXPECT_FALSE(indexed(s, "src/link.rs"));
  // The extension is what follows the last dot of the last path component. A leading dot, as in
  // ".env", does not start one, nor does a dot in a directory name, and bytes that are not UTF-8
  // give none.
  EXPECT_EQ(path_extension("a/b.tar.gz").value_or("-"), "gz");
  EXPECT_FALSE(path_extension("a/.."));
  EXPECT_FALSE(path_extension("a/.env"));
  EXPECT_FALSE(path_extension("a.b/c"));
  EXPECT_FALSE(path_extension("x.\xff"));
}

TEST(ValidateFileSyntax, BrokenConfigReportsItsDiagnosticFromIndexAndDiskAlike) {
  ReadServer s;
  s.write("conf/bad.toml", "[server]\nport = = 1\n");
  s.write("conf/bad.json", "{\"a\": 1,, }\n");
  s.load();
  std::vector<std::string> from_index;
  for (const char* path : {"conf/bad.toml", "conf/bad.json"}) {
    SCOPED_TRACE(path);
    const std::string text = call_text(s, fmt::format(R"({{"path":"{}"}})", path));
    const std::vector<std::string> lines = lines_of(text);
    // Stops the test before the fixed indexes below could read past the end.
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_TRUE(lines[2] == "Status: partial" || lines[2] == "Status: failed") << text;
    EXPECT_TRUE(lines[3].starts_with("Diagnostic: ")) << text;
    // The byte span is optional: a report has six lines exactly when the fifth is the span,
    // otherwise five.
    EXPECT_EQ(lines.size() == 6, lines[4].starts_with("Byte span: ")) << text;
    EXPECT_TRUE(lines.back().starts_with("Symbols extracted: ")) << text;
    from_index.push_back(text);
  }
  // Without an index the same files are parsed from disk and give the same report.
  s.server().shared_index = nullptr;
  EXPECT_EQ(call_text(s, R"({"path":"conf/bad.toml"})"), from_index[0]);
  // The backslash path must still be reported with a forward slash, or it would not equal the
  // indexed answer.
  EXPECT_EQ(call_text(s, R"({"path":"conf\\bad.json"})"), from_index[1]);
}

TEST(ValidateFileSyntax, RefusesToReadAFileAboveTheLimit) {
  ReadServer s;
  s.load();
  const fs::path big = s.write("big.json", "");
  // truncate extends the empty file to one byte over the limit without writing that much data. The
  // file is created after the load, so the request has to go to disk.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSyntaxReadLimit) + 1), 0);
  EXPECT_EQ(call_text(s, R"({"path":"big.json"})"),
            "big.json [error: could not read file: file is larger than 104857600 bytes]");
  EXPECT_FALSE(indexed(s, "big.json"));
}

}  // namespace
}  // namespace tessarin::tools::read_tools
