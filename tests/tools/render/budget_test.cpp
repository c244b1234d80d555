// The shared token cuts: worked cases and a property test over random texts.
#include <gtest/gtest.h>

#include <random>

#include "tools/render/budget.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

// Four bytes a token makes this 2^64 bytes, which wraps to 0 in 64 bits. An unchecked
// multiplication would then cut the whole text away.
constexpr std::uint64_t kBig = std::uint64_t{1} << 62;

TEST(TokenBudget, NoLimitLeavesAnyTextAlone) {
  std::string long_text(100000, 'x');
  // An absent budget and a budget of 0 both mean no limit; the two huge values test the overflow.
  for (std::optional<std::uint64_t> t : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                         std::optional<std::uint64_t>{kBig}, std::optional<std::uint64_t>{UINT64_MAX}}) {
    EXPECT_EQ(truncate_to_token_budget(long_text, t), long_text);
  }
}

TEST(TokenBudget, CutsAtTheLastLineBreakAndAppendsTheNotice) {
  std::string line(98, 'a');
  std::string text;
  for (int i = 0; i < 10; ++i) text += line + "\n";
  ASSERT_EQ(text.size(), 990u);
  text += std::string(10, 'b');  // 1000 bytes
  // 60 tokens allow 240 bytes. Two 99-byte lines end at 198 and a third would end at 297, so two
  // are kept. The original 1000 bytes are reported as 250 tokens.
  EXPECT_EQ(truncate_to_token_budget(text, 60),
            line + "\n" + line + "\n" +
                "\n[truncated] Truncated at ~60 tokens. Original output is ~250 tokens; budget is 60 tokens.\n");

  // 40 bytes are exactly 10 tokens and stay whole. One byte more is cut, and its size rounds up to
  // 11 tokens.
  std::string exact(40, 'z');
  EXPECT_EQ(truncate_to_token_budget(exact, 10), exact);
  EXPECT_EQ(truncate_to_token_budget(exact + "z", 10),
            exact + "\n[truncated] Truncated at ~10 tokens. Original output is ~11 tokens; budget is 10 tokens.\n");
}

TEST(TokenBudget, MidLineCutNeverSplitsACharacter) {
  // 39 ASCII bytes, then a 3-byte character straddling byte 40.
  std::string text = std::string(39, 'a') + "\xE2\x82\xAC" + std::string(958, 'c');
  // The character covers bytes 39 to 41 and the budget ends at 40, so the cut backs up to 39. The
  // newline checked after it belongs to the notice.
  std::string out = truncate_to_token_budget(text, 10);
  EXPECT_EQ(out.substr(0, 40), std::string(39, 'a') + "\n");
  // When not even the first character fits, the cut is empty rather than a partial character.
  EXPECT_EQ(cut_at_line_boundary("\xF0\x9F\x98\x80xyz", 3), "");
  EXPECT_EQ(cut_at_line_boundary("abc", 0), "");
  EXPECT_EQ(cut_at_line_boundary("ab\ncd", 3), "ab\n");  // the line break is the last byte inside
  EXPECT_EQ(cut_at_line_boundary("a\r\nb", 2), "a\r");    // "\r" is an ordinary character
  // An invalid byte counts as one character.
  EXPECT_EQ(cut_at_line_boundary("\xFF\xFE\xFD", 2), "\xFF\xFE");
}

TEST(TokenBudget, NoticeAndSectionAndJoinCases) {
  EXPECT_EQ(format_truncation_notice(120, std::nullopt), "\n[truncated] Truncated at ~120 tokens.\n");
  EXPECT_EQ(format_truncation_notice(120, ""), "\n[truncated] Truncated at ~120 tokens.\n");

  // 100 tokens allow 400 bytes. 390 + 20 is over, so the notice replaces the whole section instead
  // of cutting it; 380 + 20 lands exactly on the limit and is appended.
  std::string buffer(390, 'b');
  std::string section(20, 's');
  std::string b1 = buffer;
  append_section_within_budget(b1, section, 100, "Dependents", 7);
  EXPECT_EQ(b1, buffer + "\n\n[truncated] Truncated at ~100 tokens. Dependents section omitted 7 item(s).");
  std::string b2 = buffer;
  append_section_within_budget(b2, section, std::nullopt, "Dependents", 7);
  EXPECT_EQ(b2, buffer + section);
  std::string b3 = std::string(380, 'b');
  append_section_within_budget(b3, section, 100, "Dependents", 7);
  EXPECT_EQ(b3.size(), 400u);

  // The limit here is in bytes and counts the joining newline: 10 + 1 + 10 = 21 fits in 21 but not
  // in 20. The notice shows it as tokens, rounded up.
  std::vector<std::string> two{std::string(10, 'a'), std::string(10, 'b')};
  EXPECT_EQ(join_within_budget(two, 20),
            std::make_pair(std::string(10, 'a') + "\n[truncated] Truncated at ~5 tokens. 1 additional output line(s) not shown.",
                           std::uint64_t{1}));
  EXPECT_EQ(join_within_budget(two, 21), std::make_pair(std::string(10, 'a') + "\n" + std::string(10, 'b'), std::uint64_t{0}));
  // As with token budgets, 0 means no limit, so nothing is left out.
  EXPECT_EQ(join_within_budget(two, 0).second, 0u);
  // The first line is kept even when it alone is over the limit, so the answer is never just a
  // notice.
  std::vector<std::string> long_first{std::string(50, 'x'), "y"};
  EXPECT_EQ(join_within_budget(long_first, 10).first,
            std::string(50, 'x') + "\n[truncated] Truncated at ~3 tokens. 1 additional output line(s) not shown.");
  EXPECT_EQ(join_within_budget({}, 10), std::make_pair(std::string(), std::uint64_t{0}));
  EXPECT_EQ(join_within_budget({"only"}, 1), std::make_pair(std::string("only"), std::uint64_t{0}));
}

TEST(TokenBudget, EstimateRoundsUp) {
  EXPECT_EQ(estimate_tokens(0), 0u);
  EXPECT_EQ(estimate_tokens(1), 1u);
  EXPECT_EQ(estimate_tokens(4), 1u);
  EXPECT_EQ(estimate_tokens(5), 2u);
  // Adding 3 before dividing would overflow here, so the rounding up has to be done another way.
  EXPECT_EQ(estimate_tokens(UINT64_MAX), UINT64_MAX / 4 + 1);
}

// The cut is a prefix within the budget, made of whole characters, ending
// at the last "\n" inside the budget when there is one.
TEST(TokenBudget, CutPropertyOverRandomTexts) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Mixes characters of one to four bytes with stray bytes, cut-off sequences and an encoded
  // surrogate, so that cuts land inside and beside invalid input.
  const std::vector<std::string> pieces{"a", "\n", "\r", "\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                        "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", " "};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    // Runs from 0 to two bytes past the text, covering empty cuts, real cuts and texts that fit.
    std::uint64_t max_bytes = rng() % (text.size() + 3);
    std::string cut = cut_at_line_boundary(text, max_bytes);
    ASSERT_EQ(text.compare(0, cut.size(), cut), 0);
    if (text.size() <= max_bytes) {
      ASSERT_EQ(cut, text);
      continue;
    }
    ASSERT_LE(cut.size(), max_bytes);
    // Whole characters: the cut lies on a boundary of the character walk.
    std::size_t pos = 0;
    while (pos < cut.size()) pos += char_length_at(text, pos);
    ASSERT_EQ(pos, cut.size()) << "split character";
    // With max_bytes at 0 the subtraction would wrap, and rfind would then search the whole text.
    std::size_t nl = max_bytes == 0 ? std::string::npos : text.rfind('\n', max_bytes - 1);
    if (nl != std::string::npos) {
      ASSERT_EQ(cut.size(), nl + 1);
    } else {
      // Longest: the next character would not fit.
      ASSERT_GT(cut.size() + char_length_at(text, cut.size()), max_bytes);
    }
    // At least 1, because a token budget of 0 would switch the limit off.
    std::uint64_t tokens = max_bytes / 4 == 0 ? 1 : max_bytes / 4;
    std::string t = truncate_to_token_budget(text, tokens);
    if (text.size() > tokens * 4) {
      std::string kept = cut_at_line_boundary(text, tokens * 4);
      ASSERT_EQ(t.compare(0, kept.size(), kept), 0);
      // 27 is the length of the notice's opening, up to and including the "~".
      ASSERT_EQ(t.compare(kept.size(), 27, "\n[truncated] Truncated at ~"), 0);
    } else {
      ASSERT_EQ(t, text);
    }
  }
}

}  // namespace
}  // namespace tessarin::tools::render

namespace tessarin::tools::render {
namespace {

TEST(AnswerCeiling, CutsPastOneMebibyteWithTheBudgetNoticeInside) {
  const std::string fits(kAnswerCeilingBytes, 'a');
  EXPECT_EQ(cap_to_answer_ceiling(fits), fits);
  // One huge line after a short one: the cut keeps the short line.
  const std::string head = "3 matches in 1 files\n";
  // The ceiling is 262144 tokens of four bytes, one mebibyte. The text is 21 + 19922944 + 1 bytes,
  // which rounds up to 4980742 tokens.
  const std::string capped = cap_to_answer_ceiling(head + std::string(19 << 20, 'z') + "\n");
  EXPECT_EQ(capped, head +
                        "\n[truncated] Truncated at ~262144 tokens. Original output is ~4980742 tokens; budget is "
                        "262144 tokens.\n");
  // Many lines: as much as fits, the notice included, within the ceiling.
  std::string lines;
  while (lines.size() <= 3 * kAnswerCeilingBytes) lines += std::string(99, 'l') + "\n";
  const std::string cut = cap_to_answer_ceiling(lines);
  EXPECT_LE(cut.size(), kAnswerCeilingBytes);
  // The allowance of 300 bytes covers the notice and the part of a 100-byte line lost by cutting
  // at a line break.
  EXPECT_GT(cut.size(), kAnswerCeilingBytes - 300);
  EXPECT_NE(cut.find("\n[truncated] Truncated at ~262144 tokens."), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools::render
