#include "hash/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarin::hash {
namespace {

TEST(Sha256, KnownDigestsInLowerHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Binary input with a zero byte; the digest holds bytes below 16 (leading zeros kept).
  const std::string bin("a\0b", 3);
  const std::string hex = sha256_hex(bin);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex, sha256_hex(bin));
  EXPECT_NE(hex, sha256_hex("ab"));
}

TEST(Sha256, DigestMatchesHex) {
  const auto d = sha256_digest("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  // A digest with a byte below 16 somewhere is printed with its leading zero.
  for (int i = 0; i < 64; ++i) {
    const std::string in = "x" + std::to_string(i);
    const auto dig = sha256_digest(in);
    const std::string hex = sha256_hex(in);
    for (std::size_t j = 0; j < 32; ++j) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", dig[j]);
      ASSERT_EQ(hex.substr(j * 2, 2), buf);
    }
  }
}

// The stream must give the one-shot digest however the bytes are cut: at
// the 64-byte block edge, within a block, byte by byte, and with empty
// pieces. The long input is FIPS 180-2's two-block message and one million
// 'a's, whose digests are published.
TEST(Sha256, StreamMatchesKnownDigestsWhereverTheInputIsCut) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  struct Case {
    const std::string* input;
    const char* hex;
  };
  const Case cases[] = {
      {&two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const std::vector<std::size_t> cuts = {0, 1, 55, 56, 63, 64, 65, 127, 128, 4096};
  for (const Case& c : cases) {
    const std::string& in = *c.input;
    EXPECT_EQ(sha256_hex(in), c.hex);
    for (std::size_t cut : cuts) {
      if (cut > in.size()) continue;
      Sha256Stream stream;
      stream.update(std::string_view(in).substr(0, cut));
      stream.update({});
      stream.update(std::string_view(in).substr(cut));
      EXPECT_EQ(hex_of(stream.finish()), c.hex) << "cut at " << cut;
    }
    // Uneven pieces, none aligned to a block.
    Sha256Stream stream;
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step % 97 + 3)
      stream.update(std::string_view(in).substr(at, step));
    EXPECT_EQ(hex_of(stream.finish()), c.hex);
  }
}

}  // namespace
}  // namespace tessarin::hash
