// Windows of long lines and cut echoes: bounded, on code-point boundaries,
// around the match, and unchanged when short.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "common/text_window.h"

namespace tessarin::text {
namespace {

// This is U+2026 in UTF-8, three bytes long, so each cut end adds three bytes to the size bounds
// below.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

TEST(LineWindow, ShortLinesAreQuotedWhole) {
  // Exactly kLineWindowWhole bytes, the boundary value itself, must still come back uncut.
  const std::string line(kLineWindowWhole, 'a');
  EXPECT_EQ(line_window(line, 10, 12), line);
  EXPECT_EQ(line_window("", 0, 0), "");
}

TEST(LineWindow, LongLinesKeepTheMatchAndAboutTwoHundredBytesEachSide) {
  struct Case {
    const char* what;
    std::string filler;  // repeated on both sides of the match
  };
  const Case cases[] = {
      {"ascii", "x"},
      {"two-byte characters", "\xC3\xA9"},
      {"three-byte characters", "\xE2\x82\xAC"},
      {"four-byte characters", "\xF0\x9F\x98\x80"},
      {"mixed",
       "\xC3\xA9\xE2\x82\xAC"
       "ab"},
  };
  for (const Case& c : cases) {
    // Sides are minimums: the mixed filler is 7 bytes, so side 150 yields a left part of 154. The
    // right part has at least 5000 bytes in each case.
    for (std::size_t side : {std::size_t{3}, std::size_t{150}, std::size_t{5000}}) {
      std::string left, right;
      while (left.size() < side) left += c.filler;
      while (right.size() < 5000) right += c.filler;
      const std::string line = left + "MATCH!" + right;
      const std::string w = line_window(line, left.size(), left.size() + 6);
      SCOPED_TRACE(std::string(c.what) + " side " + std::to_string(side));
      EXPECT_TRUE(is_valid_utf8(w));
      EXPECT_NE(w.find("MATCH!"), std::string::npos);
      EXPECT_LE(w.size(), 6 + 2 * kLineWindowSide + 2 * kEllipsis.size());
      // The right side has more than enough text, so it fills its share, less up to three bytes
      // given up when the cut falls inside a four-byte character.
      EXPECT_GE(w.size(), 6 + kLineWindowSide - 3);
      // The left end is marked when text was dropped there; a left part that fits is kept without
      // a mark.
      EXPECT_EQ(w.starts_with(kEllipsis), left.size() > kLineWindowSide);
      EXPECT_TRUE(w.ends_with(kEllipsis));
      // What is kept is a piece of the line.
      std::string_view inner = w;
      if (inner.starts_with(kEllipsis)) inner.remove_prefix(kEllipsis.size());
      // Removed without a check because the right side is cut in each case.
      inner.remove_suffix(kEllipsis.size());
      EXPECT_NE(line.find(inner), std::string::npos);
    }
  }
}

TEST(LineWindow, AHugeMatchAndOutOfRangeSpansStayBounded) {
  const std::string line(1 << 20, 'y');
  EXPECT_LE(line_window(line, 0, line.size()).size(), 2 * kLineWindowSide + kEllipsis.size());
  // A span past the end leaves just the tail of the line, so one side and one mark bound the
  // result.
  EXPECT_LE(line_window(line, line.size() + 10, line.size() + 20).size(), kLineWindowSide + kEllipsis.size());
  const std::string start = line_window(line, 0, 0);
  EXPECT_EQ(start, std::string(kLineWindowSide, 'y') + std::string(kEllipsis));
}

TEST(ClipEcho, KeepsTwoHundredCharactersAndMarksTheCut) {
  EXPECT_EQ(clip_echo("short query"), "short query");
  EXPECT_EQ(clip_echo(std::string(kEchoChars, 'q')), std::string(kEchoChars, 'q'));
  EXPECT_EQ(clip_echo(std::string(kEchoChars + 1, 'q')), std::string(kEchoChars, 'q') + std::string(kEllipsis));
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
  const std::string cut = clip_echo(euros);
  EXPECT_TRUE(is_valid_utf8(cut));
  // The limit counts characters, not bytes: of 1000 euro signs kEchoChars stay, at three bytes
  // each.
  EXPECT_EQ(cut.size(), 3 * kEchoChars + kEllipsis.size());
}

}  // namespace
}  // namespace tessarin::text
