// Over every symbol of the edit fixtures and of 200 files of this checkout:
// inserts change nothing outside their point (one after a symbol on its last
// line, one before a symbol at most as
// high as its cut starts, or right before it after code on its line), cuts cover the symbol in whole
// lines (or stop at code sharing its line), inserted text keeps the file's
// line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "live_index/build/load.h"
#include "support/support.h"
#include "tools/edit/apply/text_ops.h"

namespace tessarin::tools::edit {
namespace {

struct Diff {
  std::size_t prefix = 0;  // common prefix of before and after
  std::size_t suffix = 0;  // common suffix, measured on its own
};

Diff diff_of(std::string_view before, std::string_view after) {
  Diff d;
  const std::size_t limit = std::min(before.size(), after.size());
  while (d.prefix < limit && before[d.prefix] == after[d.prefix]) ++d.prefix;
  while (d.suffix < limit && before[before.size() - 1 - d.suffix] == after[after.size() - 1 - d.suffix])
    ++d.suffix;
  return d;
}

std::size_t line_start(std::string_view s, std::size_t at) {
  const std::size_t nl = at == 0 ? std::string_view::npos : s.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Every line end of after[from, to) is the file's style.
void expect_line_ends(std::string_view after, std::size_t from, std::size_t to, bool crlf, const std::string& where) {
  for (std::size_t i = from; i < to; ++i) {
    if (after[i] == '\n') {
      const bool paired = i > 0 && after[i - 1] == '\r';
      ASSERT_EQ(paired, crlf) << where << " at " << i;
    }
  }
}

// `after` is `before` with bytes inserted at one point p, lo <= p <= hi.
void expect_pure_insertion(std::string_view before, std::string_view after, std::size_t lo, std::size_t hi,
                           bool crlf, const std::string& where) {
  ASSERT_GT(after.size(), before.size()) << where;
  const Diff d = diff_of(before, after);
  ASSERT_GE(d.prefix + d.suffix, before.size()) << where << ": bytes changed outside the insertion";
  // The insertion may sit anywhere in [before.size() - suffix, prefix].
  ASSERT_LE(std::max(lo, before.size() - d.suffix), std::min(hi, d.prefix)) << where;
  expect_line_ends(after, d.prefix, d.prefix + (after.size() - before.size()), crlf, where);
}

void check_symbol(const std::string& path, const std::string& content, const parsing::SymbolRecord& s) {
  if (s.byte_end > content.size() || s.byte_start > s.byte_end) return;
  const bool crlf = detect_crlf_style(content);
  const std::string where = path + " " + s.name + "@" + std::to_string(s.byte_start);
  const std::string code = "fn inserted() {\n    body();\r\n}\n";

  std::size_t past = s.byte_end;
  while (past < content.size() && (content[past] == ' ' || content[past] == '\t')) ++past;
  if (past < content.size() && content[past] == ';') ++past;
  // Past a comment that ends the symbol's last line, at most to that line's end.
  std::size_t line_end = content.find('\n', past);
  if (line_end == std::string::npos) line_end = content.size();
  if (line_end > past && content[line_end - 1] == '\r') --line_end;
  expect_pure_insertion(content, insert_after_symbol(content, s.byte_start, s.byte_end, code, crlf), s.byte_end,
                        std::max(past, line_end), crlf, where + " after");

  const std::uint32_t anchor = s.doc_range ? s.doc_range->first : s.byte_start;
  const std::size_t ls = line_start(content, anchor);
  const ByteSpan cut = symbol_cut_span(content, s, crlf);
  // Before the symbol is above what a delete takes with it, at most: the
  // comment and attribute lines right above stay on the symbol. With other
  // code before it on its line, where the cut starts too, right before it.
  const std::string inserted = insert_before_symbol(content, s, code, crlf);
  if (cut.start == anchor && anchor != ls) {
    expect_pure_insertion(content, inserted, anchor, anchor, crlf, where + " before");
  } else {
    expect_pure_insertion(content, inserted, std::min<std::size_t>(line_start(content, cut.start), ls), ls, crlf,
                          where + " before");
  }

  ASSERT_LE(cut.start, anchor) << where;
  ASSERT_GE(cut.end, s.byte_end) << where;
  ASSERT_LE(cut.end, content.size()) << where;
  if (cut.start != line_start(content, cut.start)) {
    const std::string_view before = std::string_view(content).substr(line_start(content, cut.start),
                                                                     cut.start - line_start(content, cut.start));
    ASSERT_FALSE(is_white_space_only(before)) << where << ": a cut starting mid-line after blanks only";
  }
  const bool ends_line = cut.end == 0 || cut.end == content.size() || content[cut.end - 1] == '\n';
  if (!ends_line) {
    const char next = content[cut.end];
    // A cut that starts after code on its line leaves the line break to that code.
    const bool leaves_break = cut.start != line_start(content, cut.start) && (next == '\n' || next == '\r');
    ASSERT_TRUE(leaves_break || (next != '\n' && next != '\r' && next != ' ' && next != '\t'))
        << where << ": a cut ending mid-line before no code";
  }
  ASSERT_EQ(cut_symbol_text(content, s, crlf), content.substr(0, cut.start) + content.substr(cut.end)) << where;
}

TEST(SymbolTextOpsProperty, FixtureSymbolsAndTwoHundredFilesOfTheCheckout) {
  std::size_t symbols = 0;
  for (const auto& root : {testkit::fixtures_dir() / "edit", testkit::source_dir()}) {
    auto loaded = live_index::load_project(root);
    ASSERT_TRUE(loaded.ok());
    const auto index = live_index::load_live_index(**loaded);
    std::vector<std::shared_ptr<const live_index::IndexedFile>> files;
    index->files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& f) {
      if (f && !f->symbols.empty()) files.push_back(f);
    });
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a->relative_path < b->relative_path; });
    if (root != testkit::fixtures_dir() / "edit" && files.size() > 200) {
      std::mt19937 rng(20261216);
      std::shuffle(files.begin(), files.end(), rng);
      files.resize(200);
    }
    for (const auto& f : files) {
      for (const auto& s : f->symbols) {
        check_symbol(f->relative_path, f->content, s);
        if (::testing::Test::HasFatalFailure()) return;
        ++symbols;
      }
    }
  }
  EXPECT_GT(symbols, 1000u);
}

}  // namespace
}  // namespace tessarin::tools::edit
