#include "parsing/compact_optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "parsing/model.h"

namespace tessarin::parsing {
namespace {

// Each row goes both ways through std::optional and compares with every
// other row as std::optional does.
TEST(CompactOptional, BehavesAsStdOptional) {
  const std::vector<std::optional<ByteRange>> rows{
      std::nullopt, ByteRange{0, 0}, ByteRange{0, 0xFFFFFFFFu}, ByteRange{0xFFFFFFFFu, 0}, ByteRange{3, 9},
      ByteRange{0xFFFFFFFEu, 0xFFFFFFFFu}};
  for (const auto& a : rows) {
    const OptionalRange ca = a;
    EXPECT_EQ(ca.has_value(), a.has_value());
    EXPECT_EQ(static_cast<std::optional<ByteRange>>(ca), a);
    if (a) EXPECT_EQ(*ca, *a);
    for (const auto& b : rows) {
      const OptionalRange cb = b;
      EXPECT_EQ(ca == cb, a == b);
      EXPECT_EQ(ca < cb, a < b);
    }
  }
  OptionalIndex i;
  EXPECT_FALSE(i);
  i = 0u;
  EXPECT_TRUE(i.has_value());
  EXPECT_EQ(i, 0u);
  i.reset();
  EXPECT_EQ(i, std::nullopt);

  OptionalName n;
  EXPECT_FALSE(n.has_value());
  n = std::string("");  // the empty name is a value, not absence
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, "");
  n = "lexer::parse";
  EXPECT_EQ(n, "lexer::parse");
  EXPECT_EQ(n->view(), "lexer::parse");
  EXPECT_THROW((void)OptionalName().value(), std::bad_optional_access);
}

}  // namespace
}  // namespace tessarin::parsing
