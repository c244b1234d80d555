// The views rendered only as far as the cap shows: against the whole
// rendering (split into one view a line, then cut) as the oracle, the kept
// text is its prefix, the counted length is its length, and the capped
// answer is byte for byte the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"
#include "tools/render/chars.h"
#include "tools/render/file_views.h"

namespace tessarin::tools::render {
namespace {

// The former rendering of the line views, kept as it was.
namespace oracle {

using Lines = std::vector<std::string_view>;

// Decoding is decided line by line, so one line with bad bytes is replaced where needed while its
// valid neighbours keep their exact bytes.
void append_decoded(std::string& out, std::string_view line) {
  if (text::is_valid_utf8(line)) {
    out.append(line);
  } else {
    out += text::decode_utf8_lossy(line);
  }
}

// Bounds are one-based and inclusive, and a range that does not fit inside the lines gives an
// empty string instead of being clipped, so callers clip first. Breaks go between lines and not
// after the last one; a view built here has no final newline of its own.
std::string render_lines(const Lines& lines, std::uint64_t first, std::uint64_t last, bool numbered) {
  std::string out;
  if (first < 1 || last < first || last > lines.size()) return out;
  for (std::uint64_t n = first; n <= last; ++n) {
    if (n > first) out += '\n';
    if (numbered) {
      append_number(out, n);
      out += ": ";
    }
    append_decoded(out, lines[n - 1]);
  }
  return out;
}

// The window is clipped to the file at both ends. With center 7000 and context 5 in a file of 9999
// lines it runs from 6995 to 7005; with center 3 and a huge context it is the whole file.
std::string render_line_window(const Lines& lines, std::uint64_t center, std::uint64_t context) {
  if (lines.empty()) return {};
  center = std::max<std::uint64_t>(center, 1);
  // The comparison comes before the subtraction because the values are unsigned: 3 - 5 would wrap
  // to a huge first line instead of stopping at 1.
  std::uint64_t first = center > context ? std::max<std::uint64_t>(1, center - context) : 1;
  std::uint64_t last = std::min<std::uint64_t>(lines.size(), center + context);
  if (last < first) return {};
  return render_lines(lines, first, last, true);
}

// The caller must have seen chunk_index set, as it is read without a check; a missing max_lines is
// answered with an error text.
std::string chunk_view(std::string_view path, const Lines& lines, const FileViewOptions& o) {
  if (!o.max_lines) return fmt::format("{} [error: chunked read requires max_lines parameter]", path);
  std::uint64_t i = *o.chunk_index, m = *o.max_lines, total = lines.size();
  // The division rounds up: 200 lines in chunks of 30 give (200 + 29) / 30 = 7 chunks. An index or
  // a size of 0 counts as 0 chunks, which also keeps m = 0 away from the division.
  std::uint64_t chunks = (i == 0 || m == 0) ? 0 : (total + m - 1) / m;
  if (chunks == 0 || i > chunks) return fmt::format("Chunk {} out of range for {} ({} chunks)", i, path, chunks);
  std::uint64_t first = (i - 1) * m + 1;
  // Only the last chunk is cut short. Chunk 7 of 200 lines by 30 starts at 181 and would end at
  // 210, so it stops at 200.
  std::uint64_t last = std::min(total, i * m);
  std::string out = fmt::format("{} [chunk {}/{}, lines {}-{}]\n", path, i, chunks, first, last);
  out += render_lines(lines, first, last, true);
  return out;
}

// Takes the last record with the wanted name and has no answer for an absent or ambiguous one. The
// text must therefore come with a record of that name, since target is read as soon as there is a
// line; the test adds exactly one to each file.
std::string symbol_view(const live_index::IndexedFile& file, const Lines& lines, const FileViewOptions& o) {
  const parsing::SymbolRecord* target = nullptr;
  for (const auto& s : file.symbols)
    if (s.name == *o.around_symbol) target = &s;
  if (lines.empty()) return {};
  // Symbol records count lines from zero and views count from one. The value is widened before the
  // addition, and UINT32_MAX stays as it is.
  auto plus_one = [](std::uint32_t v) -> std::uint64_t { return v == UINT32_MAX ? v : std::uint64_t{v} + 1; };
  std::uint64_t s = plus_one(target->line_start), e = plus_one(target->line_end);
  std::uint64_t c = o.context_lines.value_or(0);
  std::uint64_t first = s > c ? std::max<std::uint64_t>(1, s - c) : 1;
  std::uint64_t last = std::min<std::uint64_t>(lines.size(), e + c);
  if (last < first) return {};
  std::uint64_t n = last - first + 1;
  if (o.max_lines && *o.max_lines != 0 && n > *o.max_lines) {
    // The span comes from the record and is not clipped to the file, so it can exceed n: here
    // 60001 - 6 + 1 = 59996. A record that ends before it starts counts as one line.
    std::uint64_t span = e < s ? 1 : e - s + 1;
    std::string out = render_lines(lines, first, first + *o.max_lines - 1, true);
    out += fmt::format("\n[truncated] Truncated at ~{} lines. Range is {} lines (symbol {} + {} ctx/side), showing first {}.",
                       *o.max_lines, n, span, c, *o.max_lines);
    return out;
  }
  return render_lines(lines, first, last, true);
}

// Gathers the one-based numbers of all matching lines before choosing one, because the answer for
// an occurrence that is too high lists every hit. A line counts once however often the needle
// occurs in it.
std::string match_view(std::string_view path, const Lines& lines, const FileViewOptions& o) {
  const std::string& needle = *o.around_match;
  std::string lowered = text::to_lower(needle);
  bool ascii_needle = is_ascii(lowered);
  std::vector<std::uint64_t> hits;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The folded scan compares without making a lowered copy, but it applies only if both sides
    // are ASCII. Otherwise the entire line is lowered first.
    bool found = ascii_needle && is_ascii(line) ? ascii_contains_folded(line, lowered)
                                                : text::to_lower(line).find(lowered) != std::string::npos;
    if (found) hits.push_back(i + 1);
  }
  if (hits.empty()) return fmt::format("No matches for '{}' in {}", needle, path);
  std::uint64_t k = o.match_occurrence.value_or(1);
  // Occurrence 0 means the first hit, and hits is not empty at this point, so 0 cannot reach the
  // message below.
  std::uint64_t pick = std::max<std::uint64_t>(k, 1);
  if (pick <= hits.size()) return render_line_window(lines, hits[pick - 1], o.context_lines.value_or(2));
  return fmt::format("Match occurrence {} for '{}' not found in {}; {} match(es) available at lines {}", k, needle, path,
                     hits.size(), fmt::join(hits, ", "));
}

// The order of the checks shows in the answers: a start_line past the end is reported even when
// around_line is set too, and around_line then wins over any range. An empty file has 0 lines, so
// start_line 1 is already past its end.
std::string render_line_range(std::string_view path, std::string_view text, const FileViewOptions& o) {
  Lines lines = split_lines(text);
  std::uint64_t total = lines.size();
  if (o.start_line) {
    std::uint64_t start = std::max<std::uint32_t>(*o.start_line, 1);
    if (start > total) {
      return fmt::format("{} [error: requested range (lines {}-{}) exceeds file length ({} lines)]", path, start,
                         o.end_line ? std::uint64_t{*o.end_line} : start, total);
    }
  }
  if (o.around_line) {
    std::uint64_t around = std::max<std::uint32_t>(*o.around_line, 1);
    if (around > total) return fmt::format("{} [error: around_line={} exceeds file length ({} lines)]", path, around, total);
    return render_line_window(lines, around, o.context_lines.value_or(2));
  }
  bool ranged = o.start_line || o.end_line;
  // Without any option the text goes out whole, with its own line endings and final newline. Every
  // path below rebuilds it from split lines, which drops both.
  if (!o.show_line_numbers && !o.header && !ranged) {
    return text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_lossy(text);
  }
  std::uint64_t first = std::max<std::uint32_t>(o.start_line.value_or(1), 1);
  std::uint64_t last = std::min<std::uint64_t>(o.end_line ? std::uint64_t{*o.end_line} : total, total);
  // Crossed bounds select nothing, and so does end_line 0, since first is at least 1. The header
  // then says so, and without a header the answer is empty.
  bool selected = first <= last;
  std::string body = selected ? render_lines(lines, first, last, o.show_line_numbers) : std::string();
  if (!o.header) return body;
  std::string head(path);
  if (ranged) head += selected ? fmt::format(" [lines {}-{}]", first, last) : std::string(" [lines empty]");
  // An empty body leaves the header without a newline after it. This also happens when the
  // selected range is a single blank line without numbers.
  if (body.empty()) return head;
  head += '\n';
  head += body;
  return head;
}

// The first option set in this order decides the view, and the ones after it are ignored.
std::string render_file_content(const live_index::IndexedFile& file, const FileViewOptions& o) {
  if (o.chunk_index) return chunk_view(file.relative_path, split_lines(file.content), o);
  if (o.around_symbol) return symbol_view(file, split_lines(file.content), o);
  if (o.around_match) return match_view(file.relative_path, split_lines(file.content), o);
  // The qualified name picks this copy and switches off argument-dependent lookup, which could
  // bring in the function under test of the same name.
  return oracle::render_line_range(file.relative_path, file.content, o);
}

}  // namespace oracle

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Each line carries its own one-based number, so the expected window can be told from the text.
std::string lines_of(std::size_t n, std::string_view eol = "\n") {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += fmt::format("line {} text{}", i, eol);
  return out;
}

struct Text {
  const char* what;
  std::string content;
};

std::vector<Text> texts() {
  std::string under = repeat("k = 1\n", 10000).substr(0, 59990);
  // 10001 copies of six bytes are 60006 bytes, less than the substr limit, so this text stays
  // whole and ends in a newline.
  std::string over = repeat("k = 1\n", 10001).substr(0, 60010);
  return {
      {"empty", ""},
      {"one line, no final newline", "alone"},
      {"final newline", lines_of(200)},
      {"no final newline", lines_of(49) + "z = 1"},
      {"CRLF and a lone CR at the end", lines_of(79, "\r\n") + "tail = 1\r"},
      {"blank lines and CR only lines", "\n\r\n\n\r\r\n\nx\n\n"},
      {"long lines", "s = '" + std::string(200000, 'L') + "'\nq = 2\n" + "t = '" + std::string(70000, 'M') + "'\n"},
      {"just under the cap", under},
      {"just over the cap", over},
      {"newlines only", std::string(30000, '\n')},
      {"one huge line", std::string(300000, 'A')},
      {"multibyte around the cut", repeat("u = '\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'\n", 8000)},
      {"multibyte without newlines", repeat("\xE2\x82\xAC", 30000)},
      {"invalid UTF-8 lines", repeat("ok\nbad \xFF\xFE byte\n\xC3 lone\n", 9000)},
      {"invalid UTF-8, one line", repeat("\xFF", 70000)},
  };
}

std::vector<FileViewOptions> option_table() {
  std::vector<FileViewOptions> out;
  // Each row starts from fresh default options, so nothing carries over from the row before.
  auto add = [&](auto set) {
    FileViewOptions o;
    set(o);
    out.push_back(o);
  };
  add([](FileViewOptions&) {});
  add([](FileViewOptions& o) { o.show_line_numbers = true; });
  add([](FileViewOptions& o) { o.header = true; });
  add([](FileViewOptions& o) { o.header = true, o.show_line_numbers = true; });
  add([](FileViewOptions& o) { o.start_line = 1, o.end_line = 5; });
  add([](FileViewOptions& o) { o.start_line = 0, o.end_line = 0, o.header = true; });
  add([](FileViewOptions& o) { o.start_line = 2; });
  add([](FileViewOptions& o) { o.end_line = 3, o.header = true; });
  add([](FileViewOptions& o) { o.start_line = 40, o.end_line = 60, o.show_line_numbers = true, o.header = true; });
  // Starts inside the 200-line text and ends past it, so the range is clipped to 195 to 200 there,
  // while shorter texts give the error.
  add([](FileViewOptions& o) { o.start_line = 195, o.end_line = 400; });
  add([](FileViewOptions& o) { o.start_line = 3, o.end_line = 2, o.header = true; });
  add([](FileViewOptions& o) { o.start_line = 100000; });
  add([](FileViewOptions& o) { o.start_line = 1, o.end_line = 4000000000u, o.show_line_numbers = true; });
  add([](FileViewOptions& o) { o.around_line = 1; });
  add([](FileViewOptions& o) { o.around_line = 7000, o.context_lines = 5; });
  add([](FileViewOptions& o) { o.around_line = 3, o.context_lines = 4000000000u; });
  add([](FileViewOptions& o) { o.around_line = 4000000000u; });
  add([](FileViewOptions& o) { o.chunk_index = 1, o.max_lines = 100000; });
  add([](FileViewOptions& o) { o.chunk_index = 2, o.max_lines = 30; });
  add([](FileViewOptions& o) { o.chunk_index = 0, o.max_lines = 30; });
  add([](FileViewOptions& o) { o.chunk_index = 1; });
  add([](FileViewOptions& o) { o.around_symbol = "target"; });
  add([](FileViewOptions& o) { o.around_symbol = "target", o.context_lines = 3; });
  add([](FileViewOptions& o) { o.around_symbol = "target", o.context_lines = 100000, o.max_lines = 20000; });
  add([](FileViewOptions& o) { o.around_symbol = "target", o.max_lines = 2; });
  add([](FileViewOptions& o) { o.around_match = "LINE 7"; });
  add([](FileViewOptions& o) { o.around_match = "text", o.match_occurrence = 150, o.context_lines = 1; });
  // The text just under the cap has exactly 9999 matching lines, so this picks its last one.
  add([](FileViewOptions& o) { o.around_match = "k", o.match_occurrence = 9999, o.context_lines = 30000; });
  add([](FileViewOptions& o) { o.around_match = "\xC3\x89", o.match_occurrence = 0; });
  // Matches only if the CR at the very end, with no newline after it, stays part of its line.
  add([](FileViewOptions& o) { o.around_match = "tail = 1\r"; });
  add([](FileViewOptions& o) { o.around_match = "nowhere"; });
  return out;
}

// Unset options print as a dash, so a failure message tells them from an explicit 0.
std::string describe(const FileViewOptions& o) {
  auto v = [](const std::optional<std::uint32_t>& x) { return x ? std::to_string(*x) : std::string("-"); };
  return fmt::format("start {} end {} around {} ctx {} chunk {} max {} sym {} match {} #{} num {} head {}",
                     v(o.start_line), v(o.end_line), v(o.around_line), v(o.context_lines), v(o.chunk_index),
                     v(o.max_lines), o.around_symbol.value_or("-"), o.around_match.value_or("-"), v(o.match_occurrence),
                     o.show_line_numbers, o.header);
}

TEST(FileViewsBounded, MatchTheWholeRenderingThenCap) {
  // The small sizes force a cut near the start, and 7 falls inside the third character of the text
  // made of three-byte characters. SIZE_MAX asks for everything.
  const std::vector<std::size_t> keeps{0, 1, 7, 4096, kFileContentKeepBytes, SIZE_MAX};
  // A head takes part of the cap, so the body must be cut earlier with the second one than with
  // the empty one.
  const std::vector<std::string> heads{"", "\u2500\u2500 mode: raw (explicit) \u2500\u2500\n"};
  for (const Text& t : texts()) {
    auto file = std::make_shared<live_index::IndexedFile>();
    file->relative_path = "dir/p.py";
    file->content = t.content;
    file->size = t.content.size();
    parsing::SymbolRecord target;
    target.name = "target";
    target.line_start = 5;
    // Zero-based and beyond the last line of every text, so the end of the symbol window is always
    // clipped.
    target.line_end = 60000;
    file->symbols.push_back(target);
    for (const FileViewOptions& o : option_table()) {
      const std::string expected = oracle::render_file_content(*file, o);
      const std::string where = std::string(t.what) + " / " + describe(o);
      ASSERT_EQ(render_file_content(file, o), expected) << where;
      // render_line_range knows nothing of chunks, symbols or matches, so it is compared only
      // where the dispatcher would reach it.
      if (!o.chunk_index && !o.around_symbol && !o.around_match) {
        ASSERT_EQ(render_line_range(file->relative_path, t.content, o), expected) << where;
      }
      for (std::size_t keep : keeps) {
        BoundedView view = render_file_content_within(file, o, keep);
        ASSERT_EQ(view.size, expected.size()) << where << " keep " << keep;
        // The kept text may run past keep, but it may fall short only when the whole rendering is
        // shorter.
        ASSERT_GE(view.text.size(), std::min<std::size_t>(expected.size(), keep)) << where << " keep " << keep;
        ASSERT_EQ(expected.compare(0, view.text.size(), view.text), 0) << where << " keep " << keep;
      }
      for (const std::string& head : heads) {
        // One overload takes the head and a bounded view, the other the whole text. Both must cut
        // at the same place and state the same original size.
        ASSERT_EQ(cap_file_content_output(head, render_file_content_within(file, o, kFileContentKeepBytes)),
                  cap_file_content_output(head + expected))
            << where << " head " << head.size();
      }
    }
  }
}

// A file of newlines only asks for one view a line from a whole rendering;
// the bounded one keeps what the cap shows and no more.
TEST(FileViewsBounded, NewlinesOnlyKeepOnlyTheCap) {
  const std::string text(2'000'000, '\n');
  for (bool numbered : {false, true}) {
    FileViewOptions o;
    o.show_line_numbers = numbered;
    // A start line forces the line by line path; with no options at all the text would be returned
    // as it is.
    o.start_line = 1;
    BoundedView view = render_line_range_within("n", text, o, kFileContentKeepBytes);
    EXPECT_EQ(view.text.size(), kFileContentKeepBytes);
    // The size alone would not show a buffer reserved for the whole rendering, so the capacity is
    // bounded as well.
    EXPECT_LE(view.text.capacity(), kFileContentKeepBytes * 2);
    EXPECT_EQ(view.size, oracle::render_line_range("n", text, o).size());
  }
}

}  // namespace
}  // namespace tessarin::tools::render
