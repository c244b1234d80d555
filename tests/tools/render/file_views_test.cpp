// get_file_content views over small fixture files, the 60000-byte cap, the
// not-found answers, and the views of this project's own checkout.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "live_index/build/load.h"
#include "support/support.h"
#include "tools/render/chars.h"
#include "tools/render/file_views.h"
#include "tools/render/missing_symbol.h"
#include "tools/render/repo_tree.h"

namespace tessarin::tools::render {
namespace {

// Binary mode keeps the CR bytes that the fixtures are about. A file that cannot be opened reads
// as an empty string.
std::string read_fixture(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / "format" / "views" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The size is taken from the stored content, because the parameter has been moved from by then.
// Symbols are optional, as only the around_symbol views read them.
std::shared_ptr<const live_index::IndexedFile> indexed(std::string path, std::string content,
                                                       std::vector<parsing::SymbolRecord> symbols = {}) {
  auto f = std::make_shared<live_index::IndexedFile>();
  f->relative_path = std::move(path);
  f->content = std::move(content);
  f->size = f->content.size();
  f->symbols = std::move(symbols);
  return f;
}

parsing::SymbolRecord sym(std::string name, std::uint32_t start, std::uint32_t end) {
  parsing::SymbolRecord s;
  s.name = std::move(name);
  s.line_start = start;
  s.line_end = end;
  return s;
}

// The expected numbered view over the text of ten_lines, with a break between lines and none after
// the last.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::to_string(i) + ": l" + std::to_string(i);
  return s;
}

// Line n reads "l" and n, so a wrong window shows in the text as well as in the numbers. Each
// line, the last one too, ends in a newline.
std::string ten_lines(int n = 10) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(FileViews, LineRangeTable) {
  const std::string t = ten_lines();
  struct Row {
    const char* what;
    FileViewOptions o;
    std::string out;
  };
  // Lets a row of the table fill in its options within one expression.
  auto opt = [](auto f) {
    FileViewOptions o;
    f(o);
    return o;
  };
  std::vector<Row> rows{
      {"no options", {}, t},
      {"start past end", opt([](auto& o) { o.start_line = 12; }),
       "p [error: requested range (lines 12-12) exceeds file length (10 lines)]"},
      {"start past end with end", opt([](auto& o) { o.start_line = 12, o.end_line = 20; }),
       "p [error: requested range (lines 12-20) exceeds file length (10 lines)]"},
      {"range cut at the last line", opt([](auto& o) { o.start_line = 10, o.end_line = 20; }), "l10"},
      {"start 0 reads from 1", opt([](auto& o) { o.start_line = 0, o.end_line = 2; }), "l1\nl2"},
      {"crossed bounds with header", opt([](auto& o) { o.start_line = 5, o.end_line = 3, o.header = true; }), "p [lines empty]"},
      {"crossed bounds plain", opt([](auto& o) { o.start_line = 5, o.end_line = 3; }), ""},
      {"end 0", opt([](auto& o) { o.end_line = 0, o.show_line_numbers = true; }), ""},
      {"header alone", opt([](auto& o) { o.header = true; }), "p\n" + t.substr(0, t.size() - 1)},
      {"header and numbers with range", opt([](auto& o) { o.start_line = 2, o.end_line = 3, o.header = true, o.show_line_numbers = true; }),
       "p [lines 2-3]\n2: l2\n3: l3"},
      {"numbers only", opt([](auto& o) { o.show_line_numbers = true, o.end_line = 2; }), "1: l1\n2: l2"},
      {"around line 1", opt([](auto& o) { o.around_line = 1; }), numbered(1, 3)},
      {"around line 0", opt([](auto& o) { o.around_line = 0; }), numbered(1, 3)},
      {"around line 11", opt([](auto& o) { o.around_line = 11; }), "p [error: around_line=11 exceeds file length (10 lines)]"},
      {"around line max context", opt([](auto& o) { o.around_line = 5, o.context_lines = UINT32_MAX; }), numbered(1, 10)},
      {"start max", opt([](auto& o) { o.start_line = UINT32_MAX, o.end_line = UINT32_MAX; }),
       "p [error: requested range (lines 4294967295-4294967295) exceeds file length (10 lines)]"},
  };
  // EXPECT instead of ASSERT, so one failing row does not hide the rows after it.
  for (const Row& r : rows) EXPECT_EQ(render_line_range("p", t, r.o), r.out) << r.what;
}

TEST(FileViews, FixtureFamilies) {
  const std::string crlf = read_fixture("crlf.txt");
  FileViewOptions none;
  // Without options the CRLF endings come back untouched; the header view below joins the split
  // lines with plain newlines.
  EXPECT_EQ(render_line_range("c", crlf, none), crlf);
  FileViewOptions header;
  header.header = true;
  EXPECT_EQ(render_line_range("c", crlf, header), "c\nalpha\nbeta\n\ngamma");
  FileViewOptions chunk;
  chunk.chunk_index = 1;
  chunk.max_lines = 3;
  // Four lines by three give (4 + 2) / 3 = 2 chunks. The third line is blank, so its number, colon
  // and space end the view.
  EXPECT_EQ(render_file_content(indexed("c", crlf), chunk), "c [chunk 1/2, lines 1-3]\n1: alpha\n2: beta\n3: ");

  const std::string bad = read_fixture("invalid_bytes.txt");
  EXPECT_EQ(render_line_range("b", bad, none), text::decode_utf8_lossy(bad));
  FileViewOptions around;
  around.around_line = 2;
  around.context_lines = 1;
  EXPECT_EQ(render_line_range("b", bad, around), "1: ok line\n2: bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n3: \xEF\xBF\xBD lone lead");
  FileViewOptions match;
  // The needle differs in case and its line holds an invalid byte, so this search takes the path
  // for lines that are not ASCII.
  match.around_match = "LONE";
  match.context_lines = 0;
  EXPECT_EQ(render_file_content(indexed("b", bad), match), "3: \xEF\xBF\xBD lone lead");

  const std::string empty = read_fixture("empty.txt");
  EXPECT_EQ(render_line_range("e", empty, none), "");
  EXPECT_EQ(render_line_range("e", empty, header), "e");
  // An empty file has no lines, thus no chunks, and even chunk 1 is out of range. The symbol view
  // of the same file is empty and not an error.
  EXPECT_EQ(render_file_content(indexed("e", empty), chunk), "Chunk 1 out of range for e (0 chunks)");
  FileViewOptions sym_opts;
  sym_opts.around_symbol = "f";
  EXPECT_EQ(render_file_content(indexed("e", empty, {sym("f", 0, 0)}), sym_opts), "");
  FileViewOptions start1;
  start1.start_line = 1;
  EXPECT_EQ(render_line_range("e", empty, start1), "e [error: requested range (lines 1-1) exceeds file length (0 lines)]");

  const std::string tail = read_fixture("no_final_newline.txt");
  EXPECT_EQ(render_line_range("n", tail, none), tail);
  FileViewOptions last;
  last.around_line = 3;
  last.context_lines = 0;
  EXPECT_EQ(render_line_range("n", tail, last), "3: three");

  const std::string cr = read_fixture("lone_cr.txt");
  // A CR alone does not break a line, and one at the very end of the file stays because no newline
  // follows it.
  EXPECT_EQ(render_line_range("r", cr, header), "r\na\rb\nlast\r");
}

TEST(FileViews, ChunksMatchesAndSymbols) {
  std::string t = ten_lines(25);
  // The records cover the selector's cases: two of one name at different lines, two that share a
  // start line, one running past the 25 lines, one at the very first line and one wholly outside
  // the file.
  auto file = indexed("p", t, {sym("new", 9, 12), sym("new", 19, 22), sym("twin", 4, 4), sym("twin", 4, 6), sym("wide", 9, 39),
                              sym("first", 0, 1), sym("stale", 500, 600)});
  auto view = [&](auto f) {
    FileViewOptions o;
    f(o);
    return render_file_content(file, o);
  };
  // 25 lines by 10 give (25 + 9) / 10 = 3 chunks, the last one holding only 21 to 25.
  EXPECT_EQ(view([](auto& o) { o.chunk_index = 3, o.max_lines = 10; }), "p [chunk 3/3, lines 21-25]\n" + numbered(21, 25));
  EXPECT_EQ(view([](auto& o) { o.chunk_index = 4, o.max_lines = 10; }), "Chunk 4 out of range for p (3 chunks)");
  EXPECT_EQ(view([](auto& o) { o.chunk_index = 0, o.max_lines = 10; }), "Chunk 0 out of range for p (0 chunks)");
  EXPECT_EQ(view([](auto& o) { o.chunk_index = 1; }), "p [error: chunked read requires max_lines parameter]");
  // The rounding sum 25 + 4294967294 is past 32 bits. Done in 64 bits it gives 1 chunk; wrapped to
  // 23 it would give 0.
  EXPECT_EQ(view([](auto& o) { o.chunk_index = UINT32_MAX, o.max_lines = UINT32_MAX; }),
            "Chunk 4294967295 out of range for p (1 chunks)");

  std::string retry = "a\nb\nc\nretry once\ne\nf\ng\nh\nRETRY twice\nj\n";
  auto rf = indexed("r", retry);
  FileViewOptions m;
  m.around_match = "Retry";
  EXPECT_EQ(render_file_content(rf, m), "2: b\n3: c\n4: retry once\n5: e\n6: f");
  m.match_occurrence = 3;
  EXPECT_EQ(render_file_content(rf, m),
            "Match occurrence 3 for 'Retry' not found in r; 2 match(es) available at lines 4, 9");
  // The options object is reused, so occurrence 0 and context 0 also hold for the next search.
  // Occurrence 0 picks the first hit.
  m.match_occurrence = 0;
  m.context_lines = 0;
  EXPECT_EQ(render_file_content(rf, m), "4: retry once");
  m.around_match = "nowhere";
  EXPECT_EQ(render_file_content(rf, m), "No matches for 'nowhere' in r");
  // Full lower-casing on non-ASCII lines: the Kelvin sign folds to "k".
  FileViewOptions kelvin;
  kelvin.around_match = "k";
  kelvin.context_lines = 0;
  EXPECT_EQ(render_file_content(indexed("k", "x\n\xE2\x84\xAA\n"), kelvin), "2: \xE2\x84\xAA");

  // Candidates are given as one-based start lines, the same form symbol_line takes, so a number
  // from this answer can be passed straight back.
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "new"; }),
            "Ambiguous symbol selector for new in p; pass `symbol_line` to disambiguate. Candidates: 10, 20");
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "new", o.symbol_line = 20; }), numbered(20, 23));
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "new", o.symbol_line = 5; }), "Symbol not found in p: new at line 5");
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "twin", o.symbol_line = 5; }),
            "Ambiguous symbol selector for twin in p; pass `symbol_line` to disambiguate. Candidates: 5");
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "wide", o.max_lines = 10; }),
            numbered(10, 19) +
                "\n[truncated] Truncated at ~10 lines. Range is 16 lines (symbol 31 + 0 ctx/side), showing first 10.");
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "first", o.context_lines = 5; }), numbered(1, 7));
  // A record that starts past the end of the file gives an empty view and no error.
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "stale"; }), "");
  // Only the fixed beginning is compared; which names are listed as close is tested with
  // format_symbol_not_in_file itself.
  EXPECT_EQ(view([](auto& o) { o.around_symbol = "nope"; }).substr(0, 27), "No symbol nope in p. Close ");
}

TEST(FileViews, SymbolWindowCappedByMaxLines) {
  // With 40 lines the whole symbol fits, so the range and the symbol both count 31 lines, unlike
  // the clipped case above.
  std::string t = ten_lines(40);
  auto file = indexed("p", t, {sym("wide", 9, 39)});
  FileViewOptions o;
  o.around_symbol = "wide";
  o.context_lines = 0;
  o.max_lines = 10;
  EXPECT_EQ(render_file_content(file, o),
            numbered(10, 19) +
                "\n[truncated] Truncated at ~10 lines. Range is 31 lines (symbol 31 + 0 ctx/side), showing first 10.");
  // A limit equal to the window length does not truncate; the notice appears only when the window
  // is longer.
  o.max_lines = 31;
  EXPECT_EQ(render_file_content(file, o), numbered(10, 40));
}

TEST(FileViews, AnswerCap) {
  // The cap is inclusive: an answer of exactly that many bytes is left alone.
  std::string exact(kFileContentCapBytes, 'x');
  EXPECT_EQ(cap_file_content_output(exact), exact);
  // With its newline each line is 100 bytes, so 1200 of them make the 120000 bytes of the notice.
  // Its token figures are bytes divided by four.
  std::string line(99, 'y');
  std::string big;
  for (int i = 0; i < 1200; ++i) big += line + "\n";
  std::string out = cap_file_content_output(big);
  // The notice counts against the cap too, so the kept text has to leave room for it.
  EXPECT_LE(out.size(), kFileContentCapBytes);
  std::string notice =
      "\n[truncated] Truncated at ~15000 tokens. Original output is ~30000 tokens (120000 bytes), exceeding 60000-byte "
      "cap. Use chunk_index + max_lines, around_line, around_match, or around_symbol to read a smaller window.\n";
  ASSERT_GT(out.size(), notice.size());
  EXPECT_EQ(out.substr(out.size() - notice.size()), notice);
  std::string kept = out.substr(0, out.size() - notice.size());
  // Lines are 100 bytes, so a multiple of 100 means that the cut fell right after a line break and
  // no line was split.
  EXPECT_EQ(kept.size() % 100, 0u);
  EXPECT_EQ(big.compare(0, kept.size(), kept), 0);
  // No line break at all: whole characters only.
  std::string wide;
  while (wide.size() < 70000) wide += "\xE2\x82\xAC";
  // With no break to fall back to, the cut must still land between three-byte characters, or the
  // result would not be valid UTF-8.
  std::string cut = cap_file_content_output(wide);
  EXPECT_LE(cut.size(), kFileContentCapBytes);
  EXPECT_TRUE(text::is_valid_utf8(cut));
}

TEST(MissingSymbol, CloseMatchTable) {
  // A file without any symbols gets its own advice instead of an empty list of matches.
  EXPECT_EQ(format_symbol_not_in_file("a.rs", {}, "x"),
            "No symbol x in a.rs. This file has no indexed symbols \xE2\x80\x94 it may use top-level statements, "
            "expression-bodied code, or a syntax not extracted by the parser. Use get_file_content without "
            "around_symbol to read the raw file.");
  EXPECT_EQ(format_symbol_not_in_file("a.rs", {"Parser", "parse_args", "render", "x"}, "parse"),
            "No symbol parse in a.rs. Close matches: Parser, parse_args, render. Use get_file_context with "
            "sections=['outline'] for the full list (4 symbols).");
  EXPECT_EQ(format_symbol_not_in_file("a.rs", {"GETUSER"}, "getUser"),
            "No symbol getUser in a.rs. Close matches: GETUSER. Use get_file_context with sections=['outline'] for the "
            "full list (1 symbols).");
  EXPECT_EQ(format_symbol_not_in_file("a.rs", {"xyz", "uvw"}, "abc"),
            "No symbol abc in a.rs. No close matches found. Use get_file_context with sections=['outline'] to see all 2 "
            "symbols in this file.");
  // All seven names contain the request, yet only five are listed; the count in brackets still
  // gives all seven.
  EXPECT_EQ(format_symbol_not_in_file("p", {"ab1", "ab2", "ab3", "ab4", "ab5", "ab6", "ab7"}, "ab"),
            "No symbol ab in p. Close matches: ab1, ab2, ab3, ab4, ab5. Use get_file_context with sections=['outline'] "
            "for the full list (7 symbols).");
  // A name with nothing in common is still returned as a candidate, marked by its score. The
  // message for xyz and uvw above shows that such names are not offered as close.
  auto one = close_match_candidates({"b"}, "a");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].score, kNoMatchScore);
  // Prefix counts in characters, lengths in bytes.
  auto wide = close_match_candidates({"\xC3\xA9\xC3\xA9x"}, "\xC3\xA9\xC3\xA9y");
  ASSERT_EQ(wide.size(), 1u);
  // Both names are 5 bytes long and share two characters of two bytes each, so the score is 3.
  // Counting the prefix in bytes would give 1.
  EXPECT_EQ(wide[0].score, 5u - 2u);
  // The lowered request is empty: every name contains it.
  EXPECT_EQ(format_symbol_not_in_file("p", {""}, ""),
            "No symbol  in p. Close matches: . Use get_file_context with sections=['outline'] for the full list (1 "
            "symbols).");
}

TEST(FileViews, NotFoundAndSuggestions) {
  auto index = live_index::new_empty_live_index();
  for (std::string p : {"src/main.rs", "src/parser.py", "lib/db.py", "a/MAIN.RS"}) {
    live_index::IndexedFile f;
    f.relative_path = p;
    live_index::add_file_derived_entries(index, p, std::move(f));
  }
  auto main_hits = suggest_similar_paths(index, "src/Main.RS");
  // The file name is compared without regard to case and the directory need not agree, so
  // src/main.rs and a/MAIN.RS both count. Only the number is checked, not the order.
  EXPECT_EQ(main_hits.size(), 2u);
  EXPECT_TRUE(suggest_similar_paths(index, "db.pyx").empty());
  // A partial file name finds the longer one, even in another directory, while db.pyx above does
  // not find the shorter db.py.
  EXPECT_EQ(suggest_similar_paths(index, "lib/pars.py"), std::vector<std::string>{"src/parser.py"});
  EXPECT_TRUE(suggest_similar_paths(index, "").empty());
  EXPECT_TRUE(suggest_similar_paths(index, "..").empty());
  EXPECT_EQ(format_file_not_found("x/y.rs", {}), "File not found: x/y.rs. Use search_files to find the correct path.");
  // Six suggestions go in and the sixth is dropped.
  EXPECT_EQ(format_file_not_found("m", {"a", "b", "c", "d", "e", "f"}), "File not found: m. Did you mean: a, b, c, d, e?");

  SessionInventory inv;
  record_file_body_served(inv, "a.rs", 10);
  // Serving the same path again adds to the total: 10 + 7 = 17.
  record_file_body_served(inv, "a.rs", 7);
  auto snap = inv.snapshot_session_inventory();
  EXPECT_EQ(snap.total_tokens, 17u);
}

// Every file of this checkout: the plain view is its bytes (decoded), the
// chunks of 50 lines put its numbered lines back together, and the tree
// counts every indexed file.
TEST(FileViews, OwnCheckoutViewsRoundTrip) {
  auto loaded = live_index::load_project(TESSARIN_SOURCE_DIR);
  ASSERT_TRUE(loaded.ok());
  auto index = live_index::load_live_index(*loaded.value());
  std::size_t files = 0;
  // An ASSERT inside the callback leaves only the callback for that file; the walk goes on with
  // the next one, and the checks after it still run.
  index->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    ++files;
    std::string expected = text::is_valid_utf8(file->content) ? file->content : text::decode_utf8_lossy(file->content);
    ASSERT_EQ(render_file_content(file, FileViewOptions{}), expected) << path;
    // Built from the decoded text by simple means, without the renderer, so the chunks are
    // compared with something independent of their own code.
    std::string numbered_all;
    auto lines = split_lines(expected);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) numbered_all += '\n';
      numbered_all += std::to_string(i + 1) + ": " + std::string(lines[i]);
    }
    std::string joined;
    // The loop has no bound of its own. It ends at the first index past the last chunk, whose
    // answer starts with "Chunk " where a real chunk starts with the path. An empty file stops at
    // chunk 1 with nothing joined.
    for (std::uint32_t chunk = 1;; ++chunk) {
      FileViewOptions o;
      o.chunk_index = chunk;
      o.max_lines = 50;
      std::string view = render_file_content(file, o);
      if (starts_with(view, "Chunk ")) break;
      std::size_t nl = view.find('\n');
      ASSERT_NE(nl, std::string::npos) << path;
      // A chunk view has no final newline, so the break between the last line of one chunk and the
      // first of the next must be put back.
      if (!joined.empty()) joined += '\n';
      joined += view.substr(nl + 1);
    }
    ASSERT_EQ(joined, numbered_all) << path;
  });
  // Guards against an index that loaded almost nothing, in which case the checks in the walk would
  // pass without testing much.
  ASSERT_GT(files, 100u);
  auto entries = live_index::load_file_entries(*loaded.value());
  std::string tree = format_repo_map(entries->entries, *index->skipped_files, "", 5);
  // The tree is built from entries loaded separately from the index, so the equal counts show that
  // both loads saw the same number of files.
  EXPECT_NE(tree.find(" directories, " + std::to_string(files) + " files, "), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools::render
