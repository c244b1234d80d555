// The lenient field readers, from the documented examples.
#include <gtest/gtest.h>

#include <limits>

#include "record/lenient.h"

namespace tessarin::record {
namespace {

using record::json::Value;

// The text passes through two steps: nlohmann parses it, then buffer_json_value turns the result
// into the Value the readers take. Malformed text in a table row makes nlohmann throw, so it never
// shows up as a "!message".
Value from_json(const char* text) { return record::json::buffer_json_value(nlohmann::json::parse(text)); }

// Expected: "=N" a value, "absent", or "!message".
template <typename R>
std::string show(const R& r) {
  // The three states are peeled off in order: a failed read, then a good read with no value, then
  // the value itself. Booleans pass through std::to_string as integers, so true prints as "=1".
  if (!r.ok()) return "!" + r.error().full();
  if (!r.value()) return "absent";
  return "=" + std::to_string(*r.value());
}

// One JSON input with the text that show() must give for each reader. The columns differ where the
// width or sign of the target type decides the outcome.
struct NumCase {
  const char* input;  // JSON
  const char* u32;
  const char* u64;
  const char* i64;
};

TEST(LenientNumOrStr, WidthTable) {
  // The first message is for JSON values that are not a usable number or string, including bare
  // numbers out of range. The other two come from parsing a string's digits. So for u32 a bare
  // 4294967296 gives kNoMatch, while the same digits in quotes give kLarge.
  constexpr const char* kNoMatch = "!data did not match any variant of untagged enum NumOrStr";
  constexpr const char* kDigit = "!invalid digit found in string";
  constexpr const char* kLarge = "!number too large to fit in target type";
  // Digits are read from the left and the first problem wins. In "99999999999x" the u32 reader
  // passes 4294967295 before it gets to the x and reports kLarge; the 64-bit readers hold all
  // eleven digits, reach the x and report kDigit. A minus sign counts as a bad digit for the
  // unsigned readers only.
  const NumCase cases[] = {
      {"20", "=20", "=20", "=20"},
      {"\"20\"", "=20", "=20", "=20"},
      {"\"+20\"", "=20", "=20", "=20"},
      {"\"020\"", "=20", "=20", "=20"},
      {"\"\"", "absent", "absent", "absent"},
      {"null", "absent", "absent", "absent"},
      {"\" 5\"", kDigit, kDigit, kDigit},
      {"\"5 \"", kDigit, kDigit, kDigit},
      {"\"5.0\"", kDigit, kDigit, kDigit},
      {"\"1e3\"", kDigit, kDigit, kDigit},
      {"\"+\"", kDigit, kDigit, kDigit},
      {"\"-\"", kDigit, kDigit, kDigit},
      {"\"-1\"", kDigit, kDigit, "=-1"},
      {"-1", kNoMatch, kNoMatch, "=-1"},
      {"5.0", kNoMatch, kNoMatch, kNoMatch},
      {"1e3", kNoMatch, kNoMatch, kNoMatch},
      {"true", kNoMatch, kNoMatch, kNoMatch},
      {"[1]", kNoMatch, kNoMatch, kNoMatch},
      {"{}", kNoMatch, kNoMatch, kNoMatch},
      {"4294967295", "=4294967295", "=4294967295", "=4294967295"},
      {"\"4294967295\"", "=4294967295", "=4294967295", "=4294967295"},
      {"4294967296", kNoMatch, "=4294967296", "=4294967296"},
      {"\"4294967296\"", kLarge, "=4294967296", "=4294967296"},
      {"18446744073709551615", kNoMatch, "=18446744073709551615", kNoMatch},
      {"\"18446744073709551616\"", kLarge, kLarge, kLarge},
      {"\"9223372036854775807\"", kLarge, "=9223372036854775807", "=9223372036854775807"},
      {"\"-9223372036854775808\"", kDigit, kDigit, "=-9223372036854775808"},
      {"\"-9223372036854775809\"", kDigit, kDigit, "!number too small to fit in target type"},
      {"\"99999999999x\"", kLarge, kDigit, kDigit},
      {"2000", "=2000", "=2000", "=2000"},
      {"\"+2000\"", "=2000", "=2000", "=2000"},
      {"\"2,000\"", kDigit, kDigit, kDigit},
      {"\" 2000\"", kDigit, kDigit, kDigit},
      {"2.5", kNoMatch, kNoMatch, kNoMatch},
      {"\"1.5\"", kDigit, kDigit, kDigit},
      {"\"9223372036854775808\"", kLarge, "=9223372036854775808", kLarge},
      {"9223372036854775808", kNoMatch, "=9223372036854775808", kNoMatch},
  };
  for (const auto& c : cases) {
    // The value is buffered once and read three times, so a difference between columns comes from
    // the reader and not from the input.
    Value v = from_json(c.input);
    EXPECT_EQ(show(record::lenient::deserialize_lenient_u32(v)), c.u32) << c.input;
    EXPECT_EQ(show(record::lenient::deserialize_num_or_str_u64(v)), c.u64) << c.input;
    EXPECT_EQ(show(record::lenient::deserialize_number_or_string(v)), c.i64) << c.input;
  }
}

// The required form has no absent state, so its result holds a plain number. The two inputs the
// optional readers treat as absent fail here in different ways: the empty string has a message of
// its own, and null matches no variant.
TEST(LenientNumOrStr, RequiredForm) {
  auto r = [](const char* j) {
    auto x = record::lenient::deserialize_required_lenient_u32(from_json(j));
    return x.ok() ? "=" + std::to_string(*x) : "!" + x.error().full();
  };
  EXPECT_EQ(r("7"), "=7");
  EXPECT_EQ(r("\"+7\""), "=7");
  EXPECT_EQ(r("\"\""), "!cannot parse integer from empty string");
  EXPECT_EQ(r("null"), "!data did not match any variant of untagged enum NumOrStr");
  EXPECT_EQ(r("\"x\""), "!invalid digit found in string");
}

// Strings must match exactly: another case or a leading space is refused, and the message quotes
// the string as received. A bare 1 is refused although the string "1" is accepted, because numbers
// are not a variant of this reader.
TEST(LenientBoolOrStr, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"true", "=1"},
      {"false", "=0"},
      {"\"true\"", "=1"},
      {"\"1\"", "=1"},
      {"\"false\"", "=0"},
      {"\"0\"", "=0"},
      {"\"\"", "absent"},
      {"null", "absent"},
      {"\"TRUE\"", "!expected boolean or \"true\"/\"false\", got \"TRUE\""},
      {"\" true\"", "!expected boolean or \"true\"/\"false\", got \" true\""},
      {"1", "!data did not match any variant of untagged enum BoolOrStr"},
      {"[]", "!data did not match any variant of untagged enum BoolOrStr"},
      {"{}", "!data did not match any variant of untagged enum BoolOrStr"},
  };
  for (const auto& [in, want] : cases) {
    // show() returns a std::string, so the comparison with `want` is by content and not by
    // pointer.
    EXPECT_EQ(show(record::lenient::deserialize_lenient_bool(from_json(in))), want) << in;
  }
}

// Elements are joined without quotes, so ["","a","a"] prints as "[,a,a]". An empty list prints as
// "[]", which keeps it apart from "absent".
std::string show_list(const record::json::ReadResult<std::optional<std::vector<std::string>>>& r) {
  if (!r.ok()) return "!" + r.error().full();
  if (!r.value()) return "absent";
  std::string out = "[";
  for (std::size_t i = 0; i < r.value()->size(); ++i) out += (i ? "," : "") + (*r.value())[i];
  return out + "]";
}

// A real array and a string holding an array fail differently. The array [1] is reported by
// element index, while the string "[1]" is parsed as JSON text and reported by line and column.
// Only the exact strings "" and "null" mean absent; " null" with a space is parsed and refused as
// not being a sequence.
TEST(LenientVecOrStr, OptionalStringList) {
  // Columns count within the inner text, after the C++ and JSON escapes are undone. In `["a"] x`
  // the x is the seventh character, hence column 7; in " null" the literal ends at column 5.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "absent"},
      {"\"\"", "absent"},
      {"\"null\"", "absent"},
      {"[]", "[]"},
      {"\"[]\"", "[]"},
      {"\"  [ ] \"", "[]"},
      {"[\"a\",\"b\"]", "[a,b]"},
      {"\"[\\\"a\\\",\\\"b\\\"]\"", "[a,b]"},
      {"\"\\n [ \\\"a\\\" ,\\n \\\"b\\\" ]\\n \"", "[a,b]"},
      {"[\"\",\"a\",\"a\"]", "[,a,a]"},
      {"\" null\"", "!invalid type: null, expected a sequence at line 1 column 5"},
      {"\"a\"", "!expected value at line 1 column 1"},
      {"\"a,b\"", "!expected value at line 1 column 1"},
      {"\"[\\\"a\\\"] x\"", "!trailing characters at line 1 column 7"},
      {"\"[1]\"", "!invalid type: integer `1`, expected a string at line 1 column 2"},
      {"\"true\"", "!invalid type: boolean `true`, expected a sequence at line 1 column 4"},
      {"\" \"", "!EOF while parsing a value at line 1 column 1"},
      {"[1]", "!element 0: invalid type: integer `1`, expected a string"},
      {"[\"a\",5]", "!element 1: invalid type: integer `5`, expected a string"},
      {"5", "!data did not match any variant of untagged enum VecOrStr"},
      {"true", "!data did not match any variant of untagged enum VecOrStr"},
      {"{}", "!data did not match any variant of untagged enum VecOrStr"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(show_list(record::lenient::deserialize_optional_list_or_string(from_json(in))), want) << in;
  }
}

TEST(LenientVecOrStr, RequiredForm) {
  auto null_r = record::lenient::deserialize_required_list_or_string(from_json("null"));
  ASSERT_FALSE(null_r.ok());
  EXPECT_EQ(null_r.error().full(), "data did not match any variant of untagged enum VecOrStr");
  // The empty string succeeds here, where the optional reader makes it absent, since this form
  // leaves the text unparsed.
  auto text = record::lenient::deserialize_required_list_or_string(from_json("\"\""));
  ASSERT_TRUE(text.ok());
  // The text is parsed by the caller: "" and "null" are not special there.
  auto empty = record::lenient::parse_list_text("");
  ASSERT_FALSE(empty.ok());
  // Column 0 means that no character was read before the input ended.
  EXPECT_EQ(empty.error().full(), "EOF while parsing a value at line 1 column 0");
  auto null_text = record::lenient::parse_list_text("null");
  ASSERT_FALSE(null_text.ok());
  EXPECT_EQ(null_text.error().full(), "invalid type: null, expected a sequence at line 1 column 4");
  auto word = record::lenient::parse_list_text("src/a.rs::f");
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().full(), "expected value at line 1 column 1");
  // Elements of mixed types pass: parse_list_text only asks for a sequence, while the string list
  // reader above also refuses an integer element.
  auto ok = record::lenient::parse_list_text(" [1, {\"a\": 2}] ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
}

// Each reader takes one element off the front of the deque. The result has two optional layers:
// the outer one is empty when the deque has run out, the inner one when an element is there but
// holds no value.
TEST(LenientElements, PositionalReaders) {
  std::deque<Value> elems;
  elems.push_back(from_json("\"12\""));
  elems.push_back(from_json("\"\""));
  elems.push_back(from_json("\"x\""));
  auto a = record::lenient::next_num_or_str_u32_element(elems);
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(**a, std::optional<std::uint32_t>(12));
  auto b = record::lenient::next_bool_or_str_element(elems);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_FALSE(b->value().has_value());  // a present element whose value is absent
  auto c = record::lenient::next_num_or_str_u64_element(elems);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().full(), "invalid digit found in string");
  // The failed read of "x" used up its element too, so the deque is now empty. Reading past the
  // end is no error and can be repeated.
  for (int i = 0; i < 2; ++i) {
    auto none = record::lenient::next_num_or_str_u32_element(elems);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

// These inputs go straight to parse_json_text, without from_json, so the messages and positions
// are its own.
TEST(JsonText, ReaderMessagesAndPositions) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\\tbc\\q\"", "invalid escape at line 1 column 8"},
      {"\"ab\tcd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"[\n\n x]", "expected value at line 3 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& [in, want] : cases) {
    auto r = record::json::parse_json_text(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().full(), want) << in;
  }
  auto v = record::json::parse_json_text(
      " {\"s\": \"\\u00e9\\ud83d\\ude00\", \"n\": -5, \"f\": 5.0, \"big\": 18446744073709551616} ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->members[0].value.text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::Int);
  // The spelling decides the kind, so 5.0 is a Float although it is whole. The last member is one
  // above the largest 64-bit unsigned value and falls back to Float as well.
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::Float);
  EXPECT_EQ(v->members[3].value.kind, Value::Kind::Float);
  EXPECT_EQ(record::json::describe_unexpected(v->members[2].value), "floating point `5.0`");
  // The description escapes the quote and the newline again, so a message stays on one line.
  EXPECT_EQ(record::json::describe_unexpected(Value::string("a\"b\n")), "string \"a\\\"b\\n\"");
  // Plain runs between escapes, multi-byte text at the end.
  auto mixed = record::json::parse_json_text("\"ab\\tc\\\"d\xC3\xA9\"");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->text, "ab\tc\"d\xC3\xA9");
}

}  // namespace
}  // namespace tessarin::record
