// The direct JSON string writer against nlohmann's compact dump, the writer
// it must match byte for byte.
#include "common/json_string.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tessarin::text {
namespace {

TEST(JsonString, MatchesTheDumpOnEveryAsciiByteAndOnUtf8) {
  std::vector<std::string> cases;
  // Building from a count and a char keeps byte 0 as a one-byte string; going through a C string
  // would make it empty.
  for (int c = 0; c < 0x80; ++c) cases.push_back(std::string(1, static_cast<char>(c)));
  cases.insert(cases.end(), {"", "session-10", "a\"b\\c/d", "tab\there\r\n", "\x7f\x1f\x01", "é", "日本語",
                             "\xF0\x9F\x98\x80 emoji", std::string("nul\0inside", 10)});
  for (const auto& s : cases) {
    SCOPED_TRACE(nlohmann::json(s).dump());
    // The existing content must survive, which shows that the writer appends instead of
    // overwriting.
    std::string out = "prefix";
    ASSERT_TRUE(write_json_string(out, s));
    EXPECT_EQ(out, "prefix" + nlohmann::json(s).dump());
  }
}

TEST(JsonString, TextThatIsNotUtf8WritesNothing) {
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an encoded
  // surrogate and an overlong slash. The second starts with valid text, so a writer that copied
  // "ok" before noticing the bad byte would fail the check on out.
  for (const std::string s : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    std::string out = "kept";
    EXPECT_FALSE(write_json_string(out, s));
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)nlohmann::json(s).dump(), nlohmann::json::type_error);
  }
}

}  // namespace
}  // namespace tessarin::text
