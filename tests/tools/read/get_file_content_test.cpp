/*
 * Runs get_file_content against a test server over a small repository and checks both the answer
 * text and the outcome class given to it. Files are written first and loaded into the index, then
 * tables of arguments and expected answers go through check_rows. Later tests change the disk or
 * the index state between calls, and follow the statistics and the session inventory that
 * successful reads leave behind. The last two call the disk reader and the classifier directly,
 * without a server.
 */
#include "tools/read/get_file_content.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

using Row = ReadRow;

// Fixes the tool's name, so the tables hold only arguments, text and outcome.
void check_rows(ReadServer& s, const std::vector<Row>& rows) { check_read_rows(s, "get_file_content", rows); }

// Just the opening of the mode line; a row adds the mode and the rest. The line appears when the
// caller named a mode, and inferred modes answer without it.
const std::string kHeader = "\u2500\u2500 mode: ";

TEST(GetFileContent, ReadKindsOnIndexedFiles) {
  ReadServer s;
  // The text contains an error marker of the kind the tool itself writes. Reading the file must
  // still count as found, so the classifier cannot simply search for the marker.
  s.write("src/mention.rs", "// a [error: in the text] line\nfn m() {}\n");
  s.load();
  const std::string lib = kLibRs;
  check_rows(s, {
      {R"({"path":"src/lib.rs","chunk_index":1,"max_lines":3})",
       "src/lib.rs [chunk 1/4, lines 1-3]\n1: pub struct Config {\n2:     pub name: String,\n3: }", "found"},
      {R"({"path":"src/lib.rs","chunk_index":4,"max_lines":3})",
       "src/lib.rs [chunk 4/4, lines 10-11]\n10:     Config { name: String::new() }\n11: }", "found"},
      {R"({"path":"src/lib.rs","chunk_index":5,"max_lines":3})", "Chunk 5 out of range for src/lib.rs (4 chunks)",
       "invalid_request"},
      {R"({"path":".\\src\\lib.rs","offset":10,"limit":1})", "}", "found"},
      {R"({"path":" /src/lib.rs/ ","start_line":2,"end_line":3,"header":true})", "src/lib.rs [lines 2-3]\n    pub name: String,\n}",
       "found"},
      {R"({"path":"src/lib.rs","start_line":0,"end_line":2,"show_line_numbers":true})",
       "1: pub struct Config {\n2:     pub name: String,", "found"},
      {R"({"path":"src/lib.rs","start_line":10,"end_line":99})", "    Config { name: String::new() }\n}", "found"},
      {R"({"path":"src/lib.rs"})", lib, "found"},
      {R"({"path":"src/crlf.rs","start_line":1,"end_line":2})", "fn one() {}\nfn two() {}", "found"},
      {R"({"path":"src/lib.rs","around_symbol":"Mode","context_lines":1})", "4: \n5: pub enum Mode {\n6:     Fast,\n7: }\n8: ",
       "found"},
      {R"({"path":"src/dup.py","around_symbol":"run"})",
       "Ambiguous symbol selector for run in src/dup.py; pass `symbol_line` to disambiguate. Candidates: 7, 10",
       "ambiguous"},
      {R"({"path":"src/dup.py","mode":"symbol","around_symbol":"run"})",
       kHeader + "symbol (explicit) \u2500\u2500\nAmbiguous symbol selector for run in src/dup.py;", "ambiguous", true},
      {R"({"path":"src/dup.py","around_symbol":"run","symbol_line":10})", "10: def run():\n11:     pass", "found"},
      {R"({"path":"src/dup.py","around_symbol":"run","symbol_line":9})", "Symbol not found in src/dup.py: run at line 9",
       "not_found"},
      {R"({"path":"src/dup.py","mode":"symbol","around_symbol":"nothing"})", kHeader + "symbol (explicit) \u2500\u2500\nNo symbol ",
       "not_found", true},
      {R"({"path":"src/lib.rs","around_match":"FAST"})", "4: \n5: pub enum Mode {\n6:     Fast,\n7: }\n8: ", "found"},
      {R"({"path":"src/lib.rs","mode":"match","around_match":"zzz"})",
       kHeader + "match (explicit) \u2500\u2500\nNo matches for 'zzz' in src/lib.rs", "not_found"},
      {R"({"path":"src/lib.rs","around_match":"config","match_occurrence":5})",
       "Match occurrence 5 for 'config' not found in src/lib.rs; 3 match(es) available at lines 1, 9, 10", "not_found"},
      {R"({"path":"src/lib.rs","around_line":20})", "src/lib.rs [error: around_line=20 exceeds file length (11 lines)]",
       "invalid_request"},
      {R"({"path":"src/lib.rs","mode":"lines","start_line":12})",
       kHeader + "lines (explicit) \u2500\u2500\nsrc/lib.rs [error: requested range (lines 12-12) exceeds file length (11 lines)]",
       "invalid_request"},
      {R"({"path":"src/lib.rs","mode":"lines","start_line":11})", kHeader + "lines (explicit) \u2500\u2500\n}", "found"},
      {R"({"path":"src/mention.rs"})", "// a [error: in the text] line\nfn m() {}\n", "found"},
      {R"({"path":"src/lib.rs","estimate":true,"around_line":1,"start_line":2})",
       fmt::format("Estimate for get_file_content(path=\"src/lib.rs\"):\n  ~{} tokens (~11 lines)", lib.size() / 4), "found"},
      {R"({"path":"src/none.rs","estimate":true})", "File not found: src/none.rs", "not_found"},
      {R"({"path":"src/lib.rs","max_tokens":10})",
       "pub struct Config {\n\n[truncated] Truncated at ~10 tokens. Original output is ~36 tokens; budget is 10 tokens.\n",
       "found"},
      {R"({"path":"src/lib.rs","max_tokens":0})", lib, "found"},
      {R"({"path":"src/lib.rs","mode":"Lines"})", "Unknown mode 'Lines'. Valid modes: lines, symbol, match, chunk.",
       "invalid_request"},
      {R"({"path":"src/lib.rs","mode":"search"})", "mode 'search' is not yet implemented", "invalid_request"},
      {R"({"path":"src/lib.rs","mode":"chunk","chunk_index":1})", "mode=chunk requires max_lines", "invalid_request"},
  });
}

// Covers what happens when a path is not in the index: it may lead out of the root, be missing, or
// name a file that has to be read from disk. The files and links are made before the load.
TEST(GetFileContent, PathsOutsideTheIndex) {
  ReadServer s;
  s.write("docs/notes.txt", "one\ntwo\nthree\n");
  // The byte E9 followed by a newline is not valid UTF-8, so the read must end in an error and not
  // in altered text.
  s.write("docs/latin1.txt", "caf\xe9\n");
  s.write("docs/big.txt", "");
  // Stretches the empty file to 110100480 bytes without writing them, which is above the limit of
  // 104857600 that the error message names.
  ASSERT_EQ(::truncate((s.root() / "docs/big.txt").c_str(), 105 * 1024 * 1024), 0);
  s.tmp().write("outside/secret.rs", "fn secret() {}\n");
  // The directory's name starts with the name of the root, so comparing paths as plain text would
  // take it for a place inside. Containment has to respect the separator.
  s.tmp().write("repo-evil/x.rs", "fn evil() {}\n");
  fs::create_symlink(s.tmp().path() / "outside/secret.rs", s.root() / "src/link_out.rs");
  // Here the link is a directory in the middle of the path and the file behind it is an ordinary
  // one, so looking at the last component alone would miss it.
  fs::create_symlink(s.tmp().path() / "outside", s.root() / "linkdir");
  // Its target's text begins with the root's text.
  fs::create_symlink(s.tmp().path() / "repo-evil/x.rs", s.root() / "src/evil.rs");
  s.load();
  // The message repeats the path as the caller wrote it, not the resolved one, so where a link
  // leads is not revealed.
  auto outside = [](const std::string& p) {
    return "Path is outside the repository root: " + p +
           ". get_file_content only reads files within the indexed repository; supply a repo-relative path.";
  };
  // The path src/../src/lib.rs is refused although it would end up inside the root. The row with a
  // NUL gives its expected text an explicit length of 34, 16 for the message and 18 for the path,
  // because a plain literal would end at the NUL.
  check_rows(s, {
      {R"({"path":"../x.rs"})", outside("../x.rs"), "invalid_request"},
      {R"({"path":"src/../src/lib.rs"})", outside("src/../src/lib.rs"), "invalid_request"},
      {R"({"path":"src/link_out.rs"})", outside("src/link_out.rs"), "invalid_request"},
      {R"({"path":"linkdir/secret.rs"})", outside("linkdir/secret.rs"), "invalid_request"},
      {R"({"path":"src/evil.rs"})", outside("src/evil.rs"), "invalid_request"},
      {R"({"path":"src/none.rs"})", "File not found: src/none.rs", "not_found"},
      {R"({"path":"src/lib.rs\u0000../../x"})", std::string("File not found: src/lib.rs\0../../x", 34), "not_found"},
      {R"({"path":"docs"})", "File not found: docs. Use search_files to find the correct path.", "not_found"},
      {R"({"path":"docs/notes.txt","start_line":2,"end_line":2,"header":true})", "docs/notes.txt [lines 2-2]\ntwo", "found"},
      // A file the index does not hold has no symbols: the window options give the whole text.
      {R"({"path":"docs/notes.txt","around_symbol":"x"})", "one\ntwo\nthree\n", "found"},
      {R"({"path":"docs/latin1.txt"})", "docs/latin1.txt [error: could not read file: stream did not contain valid UTF-8]",
       "invalid_request"},
      {R"({"path":"docs/big.txt"})", "docs/big.txt [error: could not read file: file is larger than 104857600 bytes]",
       "invalid_request"},
  });
}

// An answer follows the file on disk even when the index is older, and the read brings the index
// up to date. The three steps cover a changed, a new and a deleted file.
TEST(GetFileContent, TheDiskIsReadFirst) {
  ReadServer s;
  s.load();
  // Same second, other size: the guard re-reads it.
  const auto before = fs::last_write_time(s.root() / "src/other.py");
  s.write("src/other.py", "def helper():\n    return 2\n");
  // The old time must be put back after the write, since writing sets a new one. The size is then
  // what tells the two versions apart.
  fs::last_write_time(s.root() / "src/other.py", before);
  check_rows(s, {{R"({"path":"src/other.py"})", "def helper():\n    return 2\n", "found"}});
  // A new source file is indexed on its first read.
  s.write("src/fresh.rs", "fn fresh() {}\n");
  // Asking by symbol proves the indexing: a file without symbols would come back as whole text,
  // without the line number in front.
  check_rows(s, {{R"({"path":"src/fresh.rs","around_symbol":"fresh"})", "1: fn fresh() {}", "found"}});
  // A deleted one is dropped from the index.
  fs::remove(s.root() / "src/other.py");
  check_rows(s, {{R"({"path":"src/other.py"})", "File not found: src/other.py", "not_found"}});
  // Looks into the index itself, because the answer alone could come from the missing file on
  // disk.
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("src/other.py"), nullptr);

  // From here on the index counts as loading although its data is still there. Reads and estimates
  // are turned away, but an invalid request is reported first, so the caller learns of a mistake
  // that waiting would not cure.
  s.state().set({IndexState::Loading, std::nullopt});
  check_rows(s, {
      {R"({"path":"src/lib.rs"})", "Index is loading... try again shortly.", "internal_failure"},
      {R"({"path":"src/lib.rs","estimate":true})", "Index is loading... try again shortly.", "internal_failure"},
      {R"({"path":"src/lib.rs","chunk_index":1})", "Invalid get_file_content request: `chunk_index` requires `max_lines`.",
       "invalid_request"},
  });
}

TEST(GetFileContent, CapAndBookkeeping) {
  // Declared before the server, so it is in place when the server is made and is destroyed after
  // it.
  PersistentFrecency persistent;
  ReadServer s;
  std::string big;
  // A line takes 14 bytes, so the loop stops after 5000 of them at exactly 70000 bytes, which is
  // 10000 above the cap.
  for (int i = 0; big.size() < 70000; ++i) big += fmt::format("// line {:05}\n", i);
  s.write("src/big.rs", big);
  s.write("docs/notes.txt", "a\n");
  s.load();
  auto capped = answer_of(s.call("get_file_content", R"({"path":"src/big.rs"})"));
  ASSERT_TRUE(capped);
  // The cap covers the closing note as well, so the text kept from the file is shorter than 60000
  // bytes. The note reports 17500 tokens for the whole and 15000 for the cap, at 4 bytes a token.
  EXPECT_LE(capped->text.size(), 60000u);
  EXPECT_TRUE(capped->text.ends_with(fmt::format(
      "\n[truncated] Truncated at ~15000 tokens. Original output is ~{} tokens ({} bytes), exceeding 60000-byte cap. Use "
      "chunk_index + max_lines, around_line, around_match, or around_symbol to read a smaller window.\n",
      (big.size() + 3) / 4, big.size())));
  const std::string kept = capped->text.substr(0, capped->text.find("\n[truncated]"));
  // The cut falls at the end of a line, and what is kept is an unchanged beginning of the file.
  EXPECT_TRUE(kept.ends_with('\n') && big.starts_with(kept));

  auto& stats = *s.server().token_stats;
  // Taken after the large read, so the later checks measure the calls that follow and not the
  // total.
  const std::uint64_t fires = stats.read_fires.load();
  auto range = answer_of(s.call("get_file_content", R"({"path":"src/lib.rs","start_line":1,"end_line":3})"));
  // Both sizes are divided by 4 before the subtraction, as the statistics are expected to do;
  // subtracting the bytes first could differ by one through rounding.
  const std::uint64_t served = range->text.size() / 4, raw = std::string(kLibRs).size() / 4;
  EXPECT_EQ(stats.read_fires.load(), fires + 1);
  EXPECT_EQ(stats.savings_by_tool_copy()["get_file_content"].saved, raw - served);  // the whole view saved nothing
  s.call("get_file_content", R"({"path":"src/lib.rs","estimate":true})");
  s.call("get_file_content", R"({"path":"nowhere.rs"})");
  s.call("get_file_content", R"({"path":"docs/notes.txt"})");
  EXPECT_EQ(stats.read_fires.load(), fires + 1);  // estimates, misses and disk reads save nothing
  // Reading a file counts once here, including the one read from disk. The estimate adds nothing,
  // so src/lib.rs stays at 1, and the missing file has no row.
  EXPECT_EQ(frecency_rows(s.root()), (std::vector<std::string>{"docs/notes.txt|1", "src/big.rs|1", "src/lib.rs|1"}));
  const auto inventory = s.server().session_inventory->snapshot_session_inventory();
  ASSERT_EQ(inventory.file_bodies.size(), 2u);
  // A capped view still counts what it would have been whole.
  EXPECT_EQ(inventory.file_bodies[0].path, "src/big.rs");
  // That is 70000 / 4 = 17500 tokens, not the roughly 15000 that were sent.
  EXPECT_EQ(inventory.file_bodies[0].tokens, big.size() / 4);
}

// The read sizes its buffer from the file; sizes about its first growth step
// come back whole, and so does a file that is not UTF-8, as an error.
TEST(GetFileContent, DiskReadSizes) {
  testkit::TempDir dir;
  // The sizes lie just below, at and just above 65536, then one byte past twice that. Size 0 must
  // give an empty text and not an error.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131073u, 300001u}) {
    std::string content;
    // The letters repeat every 26 bytes and 65536 leaves a remainder of 16, so a block of that
    // size lost or read twice would shift the pattern and show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
    dir.write("f.txt", content);
    DiskRead got = read_file_in_repo(dir.path(), "f.txt");
    ASSERT_EQ(got.kind, DiskRead::Kind::Text) << size;
    EXPECT_EQ(got.text, content) << size;
  }
  // The bad byte comes after 70000 good ones, beyond the first 65536, so a check of the first
  // block alone would let it through.
  dir.write("bad.txt", std::string(70000, 'a') + "\xFF");
  DiskRead bad = read_file_in_repo(dir.path(), "bad.txt");
  EXPECT_EQ(bad.kind, DiskRead::Kind::ReadError);
  // On failure the text field carries the reason in place of the content, so callers must look at
  // the kind before using it.
  EXPECT_EQ(bad.text, "stream did not contain valid UTF-8");
}

// The class is worked out from the answer's text and the requested path alone, so the wording of
// the messages is part of the contract: changing one in the tool can change its class.
TEST(GetFileContentClass, HeaderAndMendRows) {
  using result_status::OutcomeClass;
  const std::string h = kHeader + "lines (explicit) \u2500\u2500\n";
  // An error marker counts when it directly follows the requested path at the start, with or
  // without the mode line before it. The text "b.rs [error: z]" is therefore found when a.rs was
  // asked for, and so is a marker later in a line. Text that fits none of the known messages is
  // taken as file content.
  const std::tuple<std::string, std::string, OutcomeClass> rows[] = {
      {"Index is loading... try again shortly.", "a.rs", OutcomeClass::InternalFailure},
      {h + "Index not loaded.", "a.rs", OutcomeClass::Found},
      {"Daemon proxy serialization failed: x", "a.rs", OutcomeClass::InternalFailure},
      {"a.rs [error: around_line=9 exceeds file length (3 lines)]", "a.rs", OutcomeClass::InvalidRequest},
      {h + "a.rs [error: requested range (lines 9-9) exceeds file length (3 lines)]", "a.rs", OutcomeClass::InvalidRequest},
      {"fn x() {} // [error: y]", "a.rs", OutcomeClass::Found},
      {"b.rs [error: z]", "a.rs", OutcomeClass::Found},
      {"Path is outside the repository root: ../x. get_file_content ...", "../x", OutcomeClass::InvalidRequest},
      {"Unknown mode 'X'. Valid modes: lines, symbol, match, chunk.", "a.rs", OutcomeClass::InvalidRequest},
      {"mode 'search' is not yet implemented", "a.rs", OutcomeClass::InvalidRequest},
      {h + "Ambiguous symbol selector for x in a.rs; ...", "a.rs", OutcomeClass::Ambiguous},
      {h + "No symbol x in a.rs", "a.rs", OutcomeClass::NotFound},
      {h + "Symbol not found in a.rs: x at line 2", "a.rs", OutcomeClass::NotFound},
      {h + "Chunk 3 out of range for a.rs (2 chunks)", "a.rs", OutcomeClass::InvalidRequest},
      {"File not found: a.rs", "a.rs", OutcomeClass::NotFound},
      {"plain text", "a.rs", OutcomeClass::Found},
  };
  for (const auto& [text, path, want] : rows) EXPECT_EQ(result_status::classify_get_file_content(text, path), want) << text;
}

}  // namespace
}  // namespace tessarin::tools::read_tools
