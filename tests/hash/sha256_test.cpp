#include "hash/sha256.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessarin::hash
