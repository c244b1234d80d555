#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <unicode/uchar.h>

#include "common/error.h"
#include "common/text.h"

using namespace tessarin;

TEST(Utf8, Validation) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain", true, 5},
      {"\xC3\xA9t\xC3\xA9", true, 5},            // été
      {"\xF0\x9F\x98\x80", true, 4},            // emoji
      {"a\xC0\xAF", false, 1},                  // overlong
      {"a\xED\xA0\x80", false, 1},              // surrogate
      {"\xF4\x90\x80\x80", false, 0},           // past U+10FFFF
      {"ab\xE2\x82", false, 2},                 // truncated at end
      {"\xFF", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(text::valid_utf8_prefix(c.in), c.prefix);
  }
  // Long ASCII runs are taken in blocks: a bad or a multi-byte character on
  // either side of a block's edge is still seen where it is.
  for (std::size_t at : {0u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 95u, 99u}) {
    SCOPED_TRACE(at);
    std::string bad(100, 'a');
    bad.insert(at, "\xFF");
    EXPECT_EQ(text::valid_utf8_prefix(bad), at);
    std::string truncated(100, 'a');
    truncated.insert(at, "\xE2\x82");
    EXPECT_EQ(text::valid_utf8_prefix(truncated), at);
    std::string good(100, 'a');
    good.insert(at, "\xE2\x82\xAC");
    EXPECT_EQ(text::valid_utf8_prefix(good), good.size());
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  EXPECT_EQ(text::decode_utf8_lossy("ok"), "ok");
  EXPECT_EQ(text::decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
  EXPECT_EQ(text::decode_utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
  // Each stray continuation byte is its own replacement.
  EXPECT_EQ(text::decode_utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(text::is_valid_utf8(text::decode_utf8_lossy("\xC0\xAF\xED\xA0\x80\xF8")));
}

TEST(Text, UnicodeLowerAndTrim) {
  EXPECT_EQ(text::to_lower("MiXeD"), "mixed");
  EXPECT_EQ(text::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");             // ÉTÉ → été
  EXPECT_EQ(text::to_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");              // ΣΟ → σο (root locale)
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xE2\x80\x83x\xC2\xA0"), "x");  // em space, no-break space
  EXPECT_EQ(text::trim("\xE2\x80\x83"), "");
  EXPECT_EQ(text::trim(""), "");
}

// ASCII is decided without the property tables; the tables are the oracle.
TEST(Text, AsciiWhitespaceIsTheUnicodeProperty) {
  for (char32_t cp = 0; cp < 0x80; ++cp)
    EXPECT_EQ(text::is_unicode_whitespace(cp), u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE))
        << static_cast<unsigned>(cp);
  for (char32_t cp : {U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) EXPECT_TRUE(text::is_unicode_whitespace(cp));
  for (char32_t cp : {U'\u0080', U'\u200B', U'\uFEFF'}) EXPECT_FALSE(text::is_unicode_whitespace(cp));
}

// The block count against std::count: every length up to a few blocks and
// at every start offset, texts made only of the byte (the bytewise counters
// are summed before they wrap: past 255 blocks), bytes with the high bit set.
TEST(Text, CountByteIsTheCountOfEveryByte) {
  std::mt19937 random(7);
  std::string noise(70000, '\0');
  for (char& c : noise) c = "ab\n\n\xff\x80"[random() % 6];
  for (std::size_t at = 0; at < 17; ++at) {
    for (std::size_t n = 0; at + n <= 100; ++n) {
      const std::string_view s = std::string_view(noise).substr(at, n);
      ASSERT_EQ(text::count_byte(s, '\n'), static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')))
          << at << "+" << n;
    }
  }
  for (const std::size_t n : {4079u, 4080u, 4081u, 4096u, 8161u, 65536u + 5}) {
    EXPECT_EQ(text::count_byte(std::string(n, '\n'), '\n'), n);
    EXPECT_EQ(text::count_byte(std::string(n, '\xff'), '\xff'), n);
    EXPECT_EQ(text::count_byte(std::string(n, '\n'), 'x'), 0u);
  }
  const std::string_view all(noise);
  EXPECT_EQ(text::count_byte(all, '\x80'), static_cast<std::size_t>(std::count(all.begin(), all.end(), '\x80')));
}

TEST(ErrorChain, WrapKeepsCauses) {
  Error inner("disk full");
  Error mid = Error::wrap("failed to write index.bin", inner);
  Error top = Error::wrap("checkpoint failed", mid);
  EXPECT_EQ(top.message(), "checkpoint failed");
  ASSERT_EQ(top.causes().size(), 2u);
  EXPECT_EQ(top.full_message(), "checkpoint failed: failed to write index.bin: disk full");
  Result<int> r = Error("nope");
  EXPECT_FALSE(r.ok());
  Result<int> v = 3;
  EXPECT_EQ(*v, 3);
}
